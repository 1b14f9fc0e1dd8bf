"""The JSON API of `tq37 serve` from urllib, against tq37-sim on a
pseudo-terminal: the scan with its event stream and its stop, one device's
settings written and read back, records as JSON and CSV, the clear, the
trace, and the rules that keep the API to the person who started it."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from serve_harness import Console, programs


class Api(unittest.TestCase):
    def setUp(self):
        self.console = Console()
        self.addCleanup(self.console.close)

    def call(self, method, path, body=None, status=200):
        reply = self.console.request(method, path, body)
        self.assertEqual(reply.status, status, reply.body)
        return reply.json()

    def show(self, address, status=200):
        return self.call("POST", f"/api/devices/{address}/show", status=status)

    def records(self, address, status=200):
        return self.call("POST", f"/api/devices/{address}/records", status=status)

    # ---- the line -------------------------------------------------------------------

    def test_scan_finds_the_devices_and_streams_its_progress(self):
        # A scan that ended before the stream opened is not told again.
        self.assertEqual(self.call("POST", "/api/scan", {"from": 7, "to": 7})["found"], [7])
        events = []
        opened = threading.Event()

        def listen():
            request = urllib.request.Request(self.console.base + "/api/scan/events")
            request.add_header("Authorization", "Bearer " + self.console.token)
            with urllib.request.urlopen(request, timeout=20) as stream:
                opened.set()
                event = None
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and len(events) < 100:
                    line = stream.readline().decode().rstrip("\n")
                    if line.startswith("event: "):
                        event = line[7:]
                    elif line.startswith("data: "):
                        events.append((event, json.loads(line[6:])))
                        if event == "done":
                            return

        listener = threading.Thread(target=listen, daemon=True)
        listener.start()
        self.assertTrue(opened.wait(10))
        scan = self.call("POST", "/api/scan", {"from": 3, "to": 8})
        listener.join(20)
        self.assertEqual(scan["found"], [3, 7])
        self.assertTrue(scan["ok"])
        self.assertNotIn("stopped_at", scan)
        names = [name for name, _ in events]
        self.assertEqual(events[0], ("start", {"from": 3, "to": 8}))
        self.assertEqual(names[-1], "done")
        progress = [data for name, data in events if name == "progress"]
        self.assertEqual([p["address"] for p in progress], list(range(3, 9)))
        # Each device shows as soon as the next probe starts.
        self.assertEqual(progress[1]["found"], [3])
        self.assertEqual(events[-1][1]["found"], [3, 7])

    def events_after(self, last_event_id, seconds=2.5):
        """The ids of the scan events a stream sends within seconds after
        Last-Event-ID."""
        request = urllib.request.Request(self.console.base + "/api/scan/events")
        request.add_header("Authorization", "Bearer " + self.console.token)
        request.add_header("Last-Event-ID", str(last_event_id))
        ids = []
        with urllib.request.urlopen(request, timeout=10) as stream:
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                line = stream.readline().decode().rstrip("\n")
                if line.startswith("id: "):
                    ids.append(int(line[4:]))
        return ids

    def test_a_stream_goes_on_after_the_last_event_id_it_names(self):
        self.assertEqual(self.call("POST", "/api/scan", {"from": 3, "to": 4})["found"], [3])
        # start, two progress events, done: ids 1 to 4.
        self.assertEqual(self.events_after(2), [3, 4])
        # The highest id a client may send is followed by none: nothing is
        # told again.
        self.assertEqual(self.events_after(4294967295), [])

    def test_a_scan_stops_when_asked(self):
        # Addresses 10 on are silent: a second each without the stop.
        result = {}
        scanner = threading.Thread(target=lambda: result.update(
            scan=self.call("POST", "/api/scan", {"from": 7, "to": 60, "timeout_ms": 1000})))
        started = time.monotonic()
        scanner.start()
        time.sleep(1.5)
        self.assertEqual(self.call("POST", "/api/scan", {"from": 1, "to": 1}, status=409)
                         ["error"]["name"], "scan running")
        stop = self.console.request("POST", "/api/scan/stop")
        self.assertEqual(stop.json(), {"stopping": True})
        scanner.join(10)
        self.assertFalse(scanner.is_alive())
        self.assertLess(time.monotonic() - started, 10)
        self.assertLess(result["scan"]["stopped_at"], 20)
        self.assertEqual(result["scan"]["found"], [7])
        # The line is free again for the next scan.
        self.assertEqual(self.call("POST", "/api/scan", {"from": 3, "to": 3})["found"], [3])

    def test_a_scan_takes_its_own_time_out(self):
        # Five silent addresses: 5 s at the line's time-out of 1 s, 0.5 s at
        # the scan's own 100 ms.
        for body, timeout_ms in (({"from": 3, "to": 8, "timeout_ms": 100}, 100),
                                 ({"from": 3, "to": 8}, 100)):
            with self.subTest(body=body):
                started = time.monotonic()
                scan = self.call("POST", "/api/scan", body)
                self.assertLess(time.monotonic() - started, 3)
                self.assertEqual(scan["found"], [3, 7])
                self.assertEqual(scan["timeout_ms"], timeout_ms)
        # The calls after it have the line's own again.
        started = time.monotonic()
        self.show(5, status=502)
        self.assertGreater(time.monotonic() - started, 0.9)
        # Below 9 ms a probe's request and the reply's header cannot even
        # pass the line at 19200 baud.
        for timeout in (0, 8, 60001, "100", -1):
            with self.subTest(timeout=timeout):
                reply = self.console.request("POST", "/api/scan", {"timeout_ms": timeout})
                self.assertEqual(reply.status, 400)
                self.assertIn("9 to 60000", reply.json()["error"]["message"])
        self.assertEqual(self.call("POST", "/api/scan", {"from": 3, "to": 3, "timeout_ms": 9})
                         ["found"], [3])

    def test_no_device_on_the_line_answers_with_the_cli_name_and_sentence(self):
        show = self.show(5, status=502)
        self.assertFalse(show["ok"])
        self.assertEqual(show["error"]["name"], "no reply")
        self.assertIn("no reply from address 5", show["error"]["message"])
        # One call told: the others would only have waited out their time-outs.
        self.assertEqual([c["function"] for c in show["calls"]], ["KX_CheckSelf"])

    # ---- one device ----------------------------------------------------------------

    def test_show_reads_every_setting(self):
        show = self.show(3)
        self.assertTrue(show["ok"])
        settings = show["device"]
        self.assertEqual(list(settings), ["number", "channel", "res", "buzzer", "relay_on_time",
                                          "mode_rst", "clock", "network", "ethernet",
                                          "record_count"])
        self.assertEqual(settings["number"], 3)
        self.assertEqual(settings["record_count"], 5)
        self.assertEqual(set(settings["network"]), {"ip", "mask", "gateway", "port"})

    def test_put_a_channel_and_read_it_back(self):
        change = self.call("PUT", "/api/devices/3", {"channel": 9})
        self.assertEqual(change["outcomes"]["channel"]["outcome"], "written")
        self.assertEqual(change["device"]["device"]["channel"], 9)
        self.assertEqual(self.show(3)["device"]["channel"], 9)
        # The other device kept its own.
        self.assertEqual(self.show(7)["device"]["channel"], 1)

    def test_each_setting_is_marked_written_refused_or_failed(self):
        # tq37-sim refuses 255 for a one-byte setting.
        change = self.call(
            "PUT", "/api/devices/3",
            {"buzzer": 0, "relay_on_time": 255, "network": {"ip": "10.0.0.6"},
             "ethernet": "02:00:5e:10:00:09", "clock": "2026-01-02T03:04:05"})
        outcomes = change["outcomes"]
        self.assertEqual(outcomes["buzzer"]["outcome"], "written")
        self.assertEqual(outcomes["relay_on_time"]["outcome"], "refused")
        self.assertEqual(outcomes["relay_on_time"]["error"]["name"], "refused")
        self.assertIn("refused the value", outcomes["relay_on_time"]["error"]["message"])
        self.assertEqual(outcomes["network"]["outcome"], "written")
        # The fields not given keep what the device held.
        device = change["device"]["device"]
        self.assertEqual(device["network"]["mask"], "255.255.255.0")
        self.assertEqual(device["network"]["ip"], "10.0.0.6")
        self.assertEqual(outcomes["ethernet"]["outcome"], "written")
        self.assertEqual(device["ethernet"], "02:00:5E:10:00:09")
        self.assertEqual(outcomes["clock"]["outcome"], "written")
        self.assertTrue(device["clock"].startswith("2026-01-02T03:04"))
        # A value the device holds already is left alone.
        again = self.call("PUT", "/api/devices/3", {"buzzer": 0})
        self.assertEqual(again["outcomes"]["buzzer"]["outcome"], "unchanged")

    def test_renumber_follows_the_device_to_its_new_address(self):
        change = self.call("PUT", "/api/devices/7", {"number": 20, "channel": 4})
        self.assertEqual(change["outcomes"]["number"]["outcome"], "written")
        self.assertEqual(change["address"], 20)
        self.assertEqual(change["device"]["device"]["number"], 20)
        self.assertEqual(change["device"]["device"]["channel"], 4)
        self.assertEqual(self.call("POST", "/api/scan", {"from": 3, "to": 20})["found"], [3, 20])

    def test_renumber_onto_a_number_that_answers_is_refused(self):
        # Device 7 to 3: both would answer at 3 from then on.
        before = self.console.requests_seen()
        reply = self.console.request("PUT", "/api/devices/7", {"number": 3, "channel": 9})
        self.assertEqual(reply.status, 409, reply.body)
        change = reply.json()
        self.assertEqual(change["error"]["name"], "number in use")
        self.assertIn("nothing was written", change["error"]["message"])
        for key in ("number", "channel"):
            self.assertEqual(change["outcomes"][key]["error"]["name"], "not sent")
        # The confirmation of device 7 and the question to number 3; no write.
        self.assertEqual(self.console.requests_seen() - before, 2)
        self.assertEqual(self.show(7)["device"]["channel"], 1)
        self.assertEqual(self.call("POST", "/api/scan", {"from": 3, "to": 7})["found"], [3, 7])
        # Asked on purpose, it is done.
        forced = self.call("PUT", "/api/devices/7", {"number": 3, "force": True})
        self.assertEqual(forced["outcomes"]["number"]["outcome"], "written")

    def test_concurrent_writes_each_read_back_their_own_value(self):
        # Each write and its read-back are one turn of the line: no other
        # request's value can come between them.
        def put(channel):
            return channel, self.console.request("PUT", "/api/devices/3", {"channel": channel},
                                                 timeout=120)

        # Those beyond the line's queue are refused at once, to be sent again.
        with concurrent.futures.ThreadPoolExecutor(40) as pool:
            replies = list(pool.map(put, range(10, 50)))
        written = [channel for channel, reply in replies if reply.status == 200]
        self.assertGreaterEqual(len(written), 4, [reply.status for _, reply in replies])
        for channel, reply in replies:
            with self.subTest(channel=channel):
                if reply.status == 503:
                    self.assertEqual(reply.json()["error"]["name"], "busy", reply.body)
                    self.assertEqual(reply.headers.get("Retry-After"), "1")
                    continue
                self.assertEqual(reply.status, 200, reply.body)
                outcome = reply.json()["outcomes"]["channel"]
                self.assertIn(outcome["outcome"], ("written", "unchanged"), outcome)
                self.assertEqual(outcome["after"], channel, outcome)
                self.assertEqual(reply.json()["device"]["device"]["channel"], channel)

    def test_a_device_that_does_not_confirm_is_sent_nothing_more(self):
        for body in ({"clock": "2026-01-02T03:04:05", "number": 9},
                     {"channel": 4, "network": {"ip": "10.0.0.9"}}):
            with self.subTest(body=body):
                before = self.console.requests_seen()
                reply = self.console.request("PUT", "/api/devices/5", body)
                self.assertEqual(reply.status, 502, reply.body)
                change = reply.json()
                self.assertFalse(change["ok"])
                self.assertEqual(change["error"]["name"], "no reply")
                self.assertNotIn("device", change)
                for key in body:
                    self.assertEqual(change["outcomes"][key]["outcome"], "failed")
                    self.assertEqual(change["outcomes"][key]["error"]["name"], "not sent")
                # KX_CheckSelf, and nothing after it.
                self.assertEqual(self.console.requests_seen() - before, 1)
        trace = self.call("GET", "/api/trace")["entries"]
        self.assertEqual([e["function"] for e in trace], ["KX_CheckSelf", "KX_CheckSelf"])

    # ---- records -------------------------------------------------------------------

    def test_records_as_json_and_csv(self):
        records = self.records(3)
        self.assertEqual(records["count"], 5)
        csv = self.console.request("POST", "/api/devices/3/records.csv")
        self.assertEqual(csv.status, 200)
        self.assertTrue(csv.headers["Content-Type"].startswith("text/csv"))
        self.assertIn("attachment", csv.headers["Content-Disposition"])
        lines = csv.body.decode().splitlines()
        self.assertEqual(lines[0], "address,read_at,index,record")
        rows = [line.split(",") for line in lines[1:]]
        # Numbered from 1, as the page's table counts them.
        self.assertEqual([(a, i, r) for a, _, i, r in rows],
                         [("3", str(i), r) for i, r in enumerate(records["records"], 1)])
        self.assertRegex(rows[0][1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        self.assertEqual(csv.headers["X-Records-Digest"], records["digest"])

    def test_clear_every_record_only_when_the_body_says_so(self):
        clear = self.call("POST", "/api/devices/3/clear", {"all": True})
        self.assertTrue(clear["ok"])
        self.assertEqual(self.records(3)["count"], 0)
        self.assertEqual(self.records(7)["count"], 5)

    def test_clear_with_a_digest_clears_only_the_records_delivered(self):
        delivered = self.records(3)["digest"]
        # The digest of other records: device 7's after its clear.
        self.call("POST", "/api/devices/7/clear", {"all": True})
        other = self.records(7)["digest"]
        self.call("POST", "/api/devices/3/clear", {"digest": other}, status=409)
        self.assertEqual(self.records(3)["count"], 5)
        self.call("POST", "/api/devices/3/clear", {"digest": delivered})
        self.assertEqual(self.records(3)["count"], 0)

    def test_download_then_clear_keeps_a_full_reply(self):
        # 127 records, the most a reply carries: the device may hold more,
        # which the clear would lose unread.
        console = Console(addresses=(3,), sim_args=("--state", self.full_state()))
        self.addCleanup(console.close)
        reply = console.request("POST", "/api/devices/3/records")
        records = reply.json()
        self.assertEqual(records["count"], 127)
        clear = console.request("POST", "/api/devices/3/clear", {"digest": records["digest"]})
        self.assertEqual(clear.status, 409, clear.body)
        self.assertEqual(clear.json()["error"]["name"], "may hold more")
        self.assertEqual(console.request("POST", "/api/devices/3/records").json()["count"], 127)

    def full_state(self):
        path = os.path.join(self.console.folder, "full.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"devices": [{"number": 3, "records": [f"{i:08X}" for i in range(127)]}]}, f)
        return path

    # ---- trace ---------------------------------------------------------------------

    def test_trace_shows_the_last_calls_with_their_frames(self):
        self.records(3)
        self.records(5, status=502)
        entries = self.call("GET", "/api/trace")["entries"]
        self.assertEqual([e["function"] for e in entries], ["ReadDataFPC", "ReadDataFPC"])
        self.assertTrue(entries[0]["ok"])
        self.assertIn(" sent AA", entries[0]["frame"])
        self.assertEqual(entries[1]["error"]["name"], "no reply")
        later = self.call("GET", f"/api/trace?after={entries[0]['sequence']}")["entries"]
        self.assertEqual([e["address"] for e in later], [5])

    # ---- the rules -----------------------------------------------------------------

    def test_every_api_call_needs_the_token(self):
        c = self.console
        cases = [
            ("none", {}, 401),
            ("wrong bearer", {"Authorization": "Bearer " + "0" * len(c.token)}, 401),
            ("bearer with a prefix", {"Authorization": "Bearer " + c.token[:-1]}, 401),
            ("the token in a cookie", {"Cookie": f"tq37_token_{c.port}={c.token}"}, 401),
            ("the code as a bearer", {"Authorization": "Bearer " + c.code}, 401),
            ("right bearer", {"Authorization": "Bearer " + c.token}, 200),
        ]
        before = c.requests_seen()
        for what, headers, status in cases:
            for method, path, body in (("GET", "/api/line", None),
                                       ("POST", "/api/devices/3/clear", {"all": True})):
                if status == 200 and method == "POST":
                    continue
                with self.subTest(what=what, path=path):
                    reply = c.request(method, path, body, token=False, headers=headers)
                    self.assertEqual(reply.status, status, reply.body)
        self.assertEqual(c.requests_seen(), before)
        self.assertEqual(self.records(3)["count"], 5)

    def test_a_foreign_host_origin_or_site_is_refused(self):
        c = self.console
        port = c.port
        cases = [
            ({"Host": "attacker.example"}, 403),
            ({"Host": f"attacker.example:{port}"}, 403),
            ({"Host": f"127.0.0.1:{port + 1}"}, 403),
            ({"Host": f"10.0.0.1:{port}"}, 403),
            ({"Origin": "http://attacker.example"}, 403),
            ({"Origin": "null"}, 403),
            ({"Origin": f"http://127.0.0.1:{port + 1}"}, 403),
            # What a browser sends for a page on another port, or another site.
            ({"Sec-Fetch-Site": "same-site"}, 403),
            ({"Sec-Fetch-Site": "cross-site"}, 403),
            ({"Host": f"localhost:{port}"}, 200),
            ({"Host": f"LocalHost:{port}", "Origin": f"http://LocalHost:{port}"}, 200),
            ({"Origin": c.base}, 200),
            ({"Sec-Fetch-Site": "same-origin"}, 200),
            ({"Sec-Fetch-Site": "none"}, 200),
        ]
        before = c.requests_seen()
        for headers, status in cases:
            with self.subTest(headers=headers):
                reply = c.request("POST", "/api/devices/3/records", headers=headers)
                self.assertEqual(reply.status, status, reply.body)
                self.assertEqual(reply.headers["Content-Type"], "application/json")
        self.assertEqual(c.requests_seen() - before, 5)
        # The page itself is refused to a foreign Host or Origin alone.
        for headers, status in ((({"Host": "attacker.example"}), 403),
                                ({"Sec-Fetch-Site": "cross-site"}, 200)):
            with self.subTest(page=headers):
                self.assertEqual(c.request("GET", "/", token=False, headers=headers).status, status)

    def test_a_bad_request_gets_400_with_its_reason_and_sends_nothing(self):
        cases = [
            ("PUT", "/api/devices/3", b"{channel: 7}", "not JSON"),
            ("PUT", "/api/devices/3", [7], "object"),
            ("PUT", "/api/devices/3", {}, "object"),
            ("PUT", "/api/devices/3", b"", "empty"),
            ("PUT", "/api/devices/3", b'{"channel": 7}\x00{"channel": 300}', "NUL"),
            ("PUT", "/api/devices/3", b'{"channel": 7} {"buzzer": 1}', "not JSON"),
            ("PUT", "/api/devices/3", b'{"ethernet": "\xff"}', "not JSON"),
            ("PUT", "/api/devices/3", {"channel": 256}, "0 to 255"),
            ("PUT", "/api/devices/3", {"channel": -1}, "0 to 255"),
            ("PUT", "/api/devices/3", {"channel": 7.5}, "0 to 255"),
            ("PUT", "/api/devices/3", {"channel": "7"}, "0 to 255"),
            ("PUT", "/api/devices/3", {"channel": None}, "null"),
            ("PUT", "/api/devices/3", {"ethernet": None}, "null"),
            ("PUT", "/api/devices/3", {"clock": None}, "null"),
            ("PUT", "/api/devices/3", {"number": None}, "null"),
            ("PUT", "/api/devices/3", {"network": None}, "null"),
            ("PUT", "/api/devices/3", {"network": {"ip": None}}, "null"),
            ("PUT", "/api/devices/3", {"relay-time": 7}, "not a setting"),
            ("PUT", "/api/devices/3", {"record_count": 0}, "not a setting"),
            ("PUT", "/api/devices/3", {"channel": 7, "buzzer": 300}, "buzzer"),
            ("PUT", "/api/devices/3", {"number": 0}, "1 to 65534"),
            ("PUT", "/api/devices/3", {"number": 65535}, "1 to 65534"),
            ("PUT", "/api/devices/3", {"clock": "2026-13-01T00:00"}, "no date"),
            ("PUT", "/api/devices/3", {"clock": "1999-01-01T00:00"}, "2000 to 2099"),
            ("PUT", "/api/devices/3", {"clock": "GGGGGGGGGGGG"}, "clock"),
            # Twelve hex digits that are no date and time.
            ("PUT", "/api/devices/3", {"clock": "99AB31235959"}, "no date and time"),
            ("PUT", "/api/devices/3", {"clock": "261231246000"}, "no date and time"),
            ("PUT", "/api/devices/3", {"ethernet": "02:00:5E:10:00"}, "an address like"),
            ("PUT", "/api/devices/3", {"ethernet": "zz:00:5E:10:00:01"}, "an address like"),
            ("PUT", "/api/devices/3", {"network": {"ip": "10.0.0"}}, "network.ip"),
            ("PUT", "/api/devices/3", {"network": "10.0.0.6"}, "network"),
            ("PUT", "/api/devices/3", {"network": {"port": 70000}}, "0 to 65535"),
            ("PUT", "/api/devices/3", {"network": {"dns": "1.1.1.1"}}, "network field"),
            ("PUT", "/api/devices/3", {"colour": 1}, "not a setting"),
            ("PUT", "/api/devices/any", {"channel": 7}, "address"),
            ("PUT", "/api/devices/65535", {"channel": 7}, "65535"),
            # A clear says which records it clears.
            ("POST", "/api/devices/3/clear", None, "empty"),
            ("POST", "/api/devices/3/clear", {}, "one of"),
            ("POST", "/api/devices/3/clear", {"digest": ""}, "digest"),
            ("POST", "/api/devices/3/clear", {"digest": 5}, "digest"),
            ("POST", "/api/devices/3/clear", {"digest": None}, "digest"),
            ("POST", "/api/devices/3/clear", {"all": False}, "all"),
            ("POST", "/api/devices/3/clear", {"all": 1}, "all"),
            ("POST", "/api/devices/3/clear", {"all": True, "digest": "5-00"}, "one of"),
            ("POST", "/api/devices/3/clear", {"every": True}, "not taken"),
            ("POST", "/api/devices/3/clear", b"yes", "not JSON"),
            ("POST", "/api/scan", None, "empty"),
            ("POST", "/api/scan", {"from": 9, "to": 3}, "above"),
            ("POST", "/api/scan", {"from": 1, "to": 65535}, "to"),
            ("POST", "/api/scan", {"from": "1"}, "from"),
            ("POST", "/api/scan", {"step": 2}, "not a scan parameter"),
            ("POST", "/api/devices/x1/records", None, "address"),
            ("POST", "/api/devices/3/show", {"all": True}, "no parameters"),
            ("POST", "/api/session", {"token": "x"}, "code"),
            # A NUL in a key or a value is named, not the end of the message.
            ("PUT", "/api/devices/3", {"chan\u0000nel": 7}, '"chan\\u0000nel" is not a setting'),
            ("PUT", "/api/devices/3", {"network": {"i\u0000p": "10.0.0.6"}},
             '"network.i\\u0000p" is not a network field'),
            ("PUT", "/api/devices/3", {"clock": "2026\u0000"}, "not '2026\\u0000'"),
            ("POST", "/api/devices/3/clear", {"a\u0000l": True}, '"a\\u0000l" is not taken'),
            ("POST", "/api/scan", {"fr\u0000om": 1}, '"fr\\u0000om" is not a scan parameter'),
        ]
        for method, path, body, reason in cases:
            with self.subTest(path=path, body=body):
                before = self.console.requests_seen()
                reply = self.console.request(method, path, body)
                self.assertEqual(reply.status, 400, reply.body)
                self.assertEqual(reply.headers["Content-Type"], "application/json")
                self.assertIn(reason, reply.json()["error"]["message"])
                self.assertEqual(self.console.requests_seen(), before, "something was sent")
        self.assertEqual(self.show(3)["device"]["channel"], 1)
        self.assertEqual(self.records(3)["count"], 5)

    def test_only_post_and_put_reach_the_line(self):
        cases = [
            ("GET", "/api/devices/3/clear", "POST"),
            ("GET", "/api/devices/3/show", "POST"),
            ("GET", "/api/devices/3/records", "POST"),
            ("GET", "/api/devices/3/records.csv", "POST"),
            ("GET", "/api/scan?from=1&to=65534", "POST"),
            ("GET", "/api/devices/3", "PUT"),
            ("DELETE", "/api/devices/3", "PUT"),
            ("POST", "/api/devices/3", "PUT"),
            ("GET", "/api/scan/stop", "POST"),
            ("PUT", "/api/devices/3/records", "POST"),
            ("GET", "/api/session", "POST"),
        ]
        before = self.console.requests_seen()
        for method, path, allow in cases:
            with self.subTest(method=method, path=path):
                reply = self.console.request(method, path)
                self.assertEqual(reply.status, 405)
                self.assertEqual(reply.headers["Allow"], allow)
        self.assertEqual(self.console.request("GET", "/api/devices?from=1&to=65534").status, 404)
        self.assertEqual(self.console.requests_seen(), before)

    def test_no_cors_headers(self):
        c = self.console
        replies = [
            c.request("OPTIONS", "/api/devices/3", headers={
                "Origin": c.base, "Access-Control-Request-Method": "PUT"}),
            c.request("GET", "/api/line", headers={"Origin": c.base}),
            c.request("GET", "/api/line", headers={"Origin": "http://attacker.example"}),
            c.request("GET", "/"),
        ]
        for reply in replies:
            with self.subTest(status=reply.status):
                self.assertFalse([h for h in reply.headers if h.lower().startswith("access-control")])

    def test_the_page_sets_no_cookie_and_each_code_opens_once(self):
        c = self.console
        for path in ("/", "/app.js", "/style.css", "/?token=" + c.token, "/?code=" + c.code):
            with self.subTest(path=path):
                reply = c.request("GET", path, token=False)
                self.assertEqual(reply.status, 200)
                self.assertIsNone(reply.headers["Set-Cookie"])
                self.assertNotIn(c.token.encode(), reply.body)
        page = c.request("GET", "/", token=False)
        self.assertIn(b"<title>tq37 console</title>", page.body)
        self.assertIn("frame-ancestors 'none'", page.headers["Content-Security-Policy"])
        for asset, kind in (("/app.js", "text/javascript"), ("/style.css", "text/css")):
            with self.subTest(asset=asset):
                reply = c.request("GET", asset, token=False)
                self.assertTrue(reply.headers["Content-Type"].startswith(kind))
        self.assertEqual(c.request("GET", "/nothing.js").status, 404)

        # The printed code opens one session; that address in the browser's
        # history is then worthless, and tq37 serve prints the next one.
        session = c.request("POST", "/api/session", {"code": c.code}, token=False)
        self.assertEqual(session.status, 200, session.body)
        self.assertEqual(session.json(), {"token": c.token})
        self.assertIsNone(session.headers["Set-Cookie"])
        again = c.request("POST", "/api/session", {"code": c.code}, token=False)
        self.assertEqual(again.status, 401)
        self.assertIn("used already", again.json()["error"]["message"])
        following = c.newest_url(2).rsplit("=", 1)[1]
        self.assertNotEqual(following, c.code)
        for code in ("", "0" * len(c.code), following[:-1]):
            with self.subTest(code=code):
                self.assertEqual(c.request("POST", "/api/session", {"code": code},
                                           token=False).status, 401)
        self.assertEqual(c.request("POST", "/api/session", {"code": following},
                                   token=False).json(), {"token": c.token})

    def test_no_request_ends_the_server(self):
        # Bytes that are no UTF-8 in every place a request carries text; each
        # is answered (an error is JSON too), and the server goes on.
        c = self.console
        cases = [
            ("GET", "/api/trace?after=%FF", None, {}),
            ("GET", "/api/trace?after=%C3%28", None, {}),
            ("POST", "/api/devices/%FF/show", None, {}),
            ("PUT", "/api/devices/%FF", {"channel": 1}, {}),
            ("POST", "/api/devices/%FE%FF/records.csv", None, {}),
            ("POST", "/api/devices/%FF/clear", {"all": True}, {}),
            ("GET", "/api/scan/events", None, {"Last-Event-ID": "\xff"}),
            ("GET", "/api/%FF", None, {}),
            ("DELETE", "/api/devices/%FF/show", None, {}),
        ]
        for method, path, body, headers in cases:
            with self.subTest(method=method, path=path):
                reply = c.request(method, path, body, headers=headers, timeout=10)
                self.assertGreaterEqual(reply.status, 400)
                message = reply.json()["error"]["message"]
                self.assertIsInstance(message, str)
                self.assertTrue(c.alive())
        # A Host header with such a byte.
        reply = c.raw(b"GET /api/line HTTP/1.1\r\nHost: \xff\r\nConnection: close\r\n\r\n")
        self.assertIn(b" 403 ", reply.split(b"\r\n", 1)[0])
        json.loads(reply.split(b"\r\n\r\n", 1)[1])
        self.assertTrue(c.alive())
        self.assertIsNone(c.serve.poll())


class AnotherUser(unittest.TestCase):
    """tq37 serve run as a user who may not open the line: the library's
    record of the call tells why, and names no group to join that is not one
    for serial lines."""

    def test_permission_denied_names_the_owner(self):
        if os.geteuid() != 0:
            self.skipTest("runs tq37 serve as nobody, which needs root")
        cli, _ = programs()
        # Copies that nobody may run, whatever the build folder lets in.
        folder = tempfile.mkdtemp(prefix="tq37-serve-nobody-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        shutil.copy(cli, os.path.join(folder, "tq37"))
        linked = subprocess.run(["ldd", cli], capture_output=True, text=True, check=True).stdout
        library = re.search(r"(libtq37\.so\.\d+) => (\S+)", linked)
        self.assertIsNotNone(library, linked)
        shutil.copy(library.group(2), os.path.join(folder, library.group(1)))

        def launch(device, env):
            return (["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                     "--", "/usr/bin/env", "LD_LIBRARY_PATH=" + folder,
                     os.path.join(folder, "tq37"), "--device", device, "serve", "--listen",
                     "127.0.0.1:0"], env)

        console = Console(launch=launch)
        self.addCleanup(console.close)
        os.chown(console.device, 0, 0)
        os.chmod(console.device, 0o600)
        reply = console.request("POST", "/api/devices/3/show")
        self.assertEqual(reply.status, 502, reply.body)
        message = reply.json()["error"]["message"]
        self.assertIn("permission denied: it belongs to user 'root' and group 'root' (crw-------),"
                      " and only user 'root' may open it", message)
        self.assertNotIn("usermod", message)
        self.assertEqual(console.requests_seen(), 0)


if __name__ == "__main__":
    unittest.main()
