// The store's tables and the migrations from one version of them to the
// next. Version n is made by the first n entries, each applied in a
// transaction of its own; schema_version says how far a store has come.
// These are SQLite's; PostgreSQL's kind has the same tables, its ids as
// identity columns. The queries of the stores run on both.
#pragma once

#include <array>

namespace tq37collect {

// clang-format off
inline constexpr std::array<const char*, 2> kMigrations = {
// ---- Version 1 ------------------------------------------------------------
R"sql(
CREATE TABLE schema_version (
  version INTEGER NOT NULL
);
INSERT INTO schema_version (version) VALUES (0);

-- One row a device, by its Ethernet address: the identity that stays when
-- the device is renumbered or moved to another line.
CREATE TABLE devices (
  id INTEGER PRIMARY KEY,
  ethernet TEXT NOT NULL UNIQUE,        -- 02:00:5E:10:00:01
  first_seen TEXT NOT NULL,             -- UTC, ISO 8601
  line TEXT,                            -- where it last answered
  address INTEGER,
  last_seq INTEGER NOT NULL DEFAULT 0,  -- the seq of its newest stored record
  cleared_through INTEGER NOT NULL DEFAULT 0,  -- its records up to this seq are erased from it
  full INTEGER NOT NULL DEFAULT 0,      -- its last reply was full (127): it is not cleared
  release_requested TEXT,               -- when tq37 collect release asked, until done
  drift_seconds INTEGER,                -- its clock less the host's, at drift_at
  drift_at TEXT,
  last_window_ms REAL,                  -- the read-to-clear window of its last clear
  max_window_ms REAL
);

-- One row a reading that brought new records.
CREATE TABLE batches (
  id INTEGER PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices (id),
  line TEXT NOT NULL,
  address INTEGER NOT NULL,
  read_at TEXT NOT NULL,                -- UTC, ISO 8601
  first_seq INTEGER NOT NULL,
  count INTEGER NOT NULL
);

-- Every record stored, once: seq counts a device's records from 1 in the
-- device's order, without gaps.
CREATE TABLE stored_records (
  device_id INTEGER NOT NULL REFERENCES devices (id),
  seq INTEGER NOT NULL,
  batch_id INTEGER NOT NULL REFERENCES batches (id),
  record TEXT NOT NULL,                 -- 8 hexadecimal digits
  PRIMARY KEY (device_id, seq)
);

-- Every clear intended: committed before its checking read, then decided.
CREATE TABLE clears (
  id INTEGER PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices (id),
  through_seq INTEGER NOT NULL,         -- it erases the records stored up to this seq
  release INTEGER NOT NULL DEFAULT 0,   -- a release of a full device
  intended_at TEXT NOT NULL,
  -- unknown (sent or not: the next reading decides), cleared (acknowledged),
  -- acted or not acted (so decided by the next reading), withdrawn (never sent)
  outcome TEXT NOT NULL DEFAULT 'unknown',
  decided_at TEXT,
  window_ms REAL                        -- from the checking read's reply to the acknowledgement
);
CREATE INDEX clears_pending ON clears (device_id, outcome);

-- What the collector last found at each line and address it asks.
CREATE TABLE places (
  line TEXT NOT NULL,
  address INTEGER NOT NULL,
  ethernet TEXT,                        -- the device that answered there last
  last_attempt TEXT,
  last_harvest TEXT,
  outcome TEXT,                         -- harvested, no reply, port, conflict, store, ...
  message TEXT,
  failures INTEGER NOT NULL DEFAULT 0,  -- failed attempts since its last answer
  retry_at TEXT,                        -- in back-off until then
  conflict TEXT,                        -- the other place with the same Ethernet address
  PRIMARY KEY (line, address)
);

-- The collector's decisions and what it did to devices, for people.
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  device TEXT,
  line TEXT,
  address INTEGER,
  kind TEXT NOT NULL,
  message TEXT NOT NULL
);

-- What users read: every record once.
CREATE VIEW records AS
  SELECT d.ethernet AS device, b.line AS line, b.address AS address, r.seq AS seq,
         b.read_at AS read_at, r.record AS record
  FROM stored_records r
  JOIN devices d ON d.id = r.device_id
  JOIN batches b ON b.id = r.batch_id;
)sql",
// ---- Version 2 ------------------------------------------------------------
R"sql(
-- When the device last answered at the place, by the store's clock; NULL
-- once an attempt there found none: of two places where one Ethernet address
-- answers, which answered since the other. And how long after an answer
-- the place is surely asked again (twice its line's interval).
ALTER TABLE places ADD COLUMN answered_at TEXT;
ALTER TABLE places ADD COLUMN asked_within_ms INTEGER;
)sql",
};
// clang-format on

}  // namespace tq37collect
