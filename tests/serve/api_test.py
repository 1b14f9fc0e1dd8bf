"""The JSON API of `tq37 serve` from urllib, against tq37-sim on a
pseudo-terminal: the scan with its event stream and its stop, one device's
settings written and read back, records as JSON and CSV, the clear, the
trace, and the rules that keep the API to the person who started it."""

import json
import threading
import time
import unittest

from serve_harness import Console


class Api(unittest.TestCase):
    def setUp(self):
        self.console = Console()
        self.addCleanup(self.console.close)

    def get_json(self, path, status=200):
        reply = self.console.request("GET", path)
        self.assertEqual(reply.status, status, reply.body)
        return reply.json()

    # ---- the line -------------------------------------------------------------------

    def test_scan_finds_the_devices_and_streams_its_progress(self):
        # A scan that ended before the stream opened is not told again.
        self.assertEqual(self.get_json("/api/devices?from=7&to=7")["found"], [7])
        events = []
        opened = threading.Event()

        def listen():
            import urllib.request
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
        scan = self.get_json("/api/devices?from=3&to=8")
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

    def test_a_scan_stops_when_asked(self):
        # Addresses 10 on are silent: a second each without the stop.
        result = {}
        scanner = threading.Thread(
            target=lambda: result.update(scan=self.get_json("/api/devices?from=7&to=60")))
        started = time.monotonic()
        scanner.start()
        time.sleep(1.5)
        stop = self.console.request("POST", "/api/scan/stop")
        self.assertEqual(stop.json(), {"stopping": True})
        scanner.join(10)
        self.assertFalse(scanner.is_alive())
        self.assertLess(time.monotonic() - started, 10)
        self.assertLess(result["scan"]["stopped_at"], 20)
        self.assertEqual(result["scan"]["found"], [7])
        # The line is free again for the next scan.
        self.assertEqual(self.get_json("/api/devices?from=3&to=3")["found"], [3])

    def test_no_device_on_the_line_answers_with_the_cli_name_and_sentence(self):
        show = self.get_json("/api/devices/5", status=502)
        self.assertFalse(show["ok"])
        self.assertEqual(show["error"]["name"], "no reply")
        self.assertIn("no reply from address 5", show["error"]["message"])
        # One call told: the others would only have waited out their time-outs.
        self.assertEqual([c["function"] for c in show["calls"]], ["KX_CheckSelf"])

    # ---- one device ----------------------------------------------------------------

    def test_show_reads_every_setting(self):
        show = self.get_json("/api/devices/3")
        self.assertTrue(show["ok"])
        settings = show["device"]
        self.assertEqual(list(settings), ["number", "channel", "res", "buzzer", "relay_on_time",
                                          "mode_rst", "clock", "network", "ethernet",
                                          "record_count"])
        self.assertEqual(settings["number"], 3)
        self.assertEqual(settings["record_count"], 5)
        self.assertEqual(set(settings["network"]), {"ip", "mask", "gateway", "port"})

    def test_put_a_channel_and_read_it_back(self):
        reply = self.console.request("PUT", "/api/devices/3", {"channel": 9})
        self.assertEqual(reply.status, 200, reply.body)
        change = reply.json()
        self.assertEqual(change["outcomes"]["channel"]["outcome"], "written")
        self.assertEqual(change["device"]["device"]["channel"], 9)
        self.assertEqual(self.get_json("/api/devices/3")["device"]["channel"], 9)
        # The other device kept its own.
        self.assertEqual(self.get_json("/api/devices/7")["device"]["channel"], 1)

    def test_each_setting_is_marked_written_refused_or_failed(self):
        # tq37-sim refuses 255 for a one-byte setting.
        change = self.console.request(
            "PUT", "/api/devices/3",
            {"buzzer": 0, "relay_on_time": 255, "network": {"ip": "10.0.0.6"},
             "ethernet": "02:00:5e:10:00:09", "clock": "2026-01-02T03:04:05"}).json()
        outcomes = change["outcomes"]
        self.assertEqual(outcomes["buzzer"]["outcome"], "written")
        self.assertEqual(outcomes["relay_on_time"]["outcome"], "refused")
        self.assertEqual(outcomes["relay_on_time"]["error"]["name"], "wrong reply")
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
        again = self.console.request("PUT", "/api/devices/3", {"buzzer": 0}).json()
        self.assertEqual(again["outcomes"]["buzzer"]["outcome"], "unchanged")

    def test_renumber_follows_the_device_to_its_new_address(self):
        change = self.console.request("PUT", "/api/devices/7", {"number": 20, "channel": 4}).json()
        self.assertEqual(change["outcomes"]["number"]["outcome"], "written")
        self.assertEqual(change["address"], 20)
        self.assertEqual(change["device"]["device"]["number"], 20)
        self.assertEqual(change["device"]["device"]["channel"], 4)
        self.assertEqual(self.get_json("/api/devices?from=3&to=20")["found"], [3, 20])

    # ---- records -------------------------------------------------------------------

    def test_records_as_json_and_csv(self):
        records = self.get_json("/api/devices/3/records")
        self.assertEqual(records["count"], 5)
        csv = self.console.request("GET", "/api/devices/3/records.csv")
        self.assertEqual(csv.status, 200)
        self.assertTrue(csv.headers["Content-Type"].startswith("text/csv"))
        self.assertIn("attachment", csv.headers["Content-Disposition"])
        lines = csv.body.decode().splitlines()
        self.assertEqual(lines[0], "index,record")
        self.assertEqual(lines[1:], [f"{i},{r}" for i, r in enumerate(records["records"])])
        self.assertEqual(csv.headers["X-Records-Digest"], records["digest"])

    def test_clear(self):
        clear = self.console.request("POST", "/api/devices/3/clear")
        self.assertEqual(clear.status, 200, clear.body)
        self.assertTrue(clear.json()["ok"])
        self.assertEqual(self.get_json("/api/devices/3/records")["count"], 0)
        self.assertEqual(self.get_json("/api/devices/7/records")["count"], 5)

    def test_clear_with_a_digest_clears_only_the_records_delivered(self):
        delivered = self.get_json("/api/devices/3/records")["digest"]
        # The digest of other records: device 7's after its clear.
        self.assertEqual(self.console.request("POST", "/api/devices/7/clear").status, 200)
        other = self.get_json("/api/devices/7/records")["digest"]
        stale = self.console.request("POST", "/api/devices/3/clear", {"digest": other})
        self.assertEqual(stale.status, 409)
        self.assertEqual(self.get_json("/api/devices/3/records")["count"], 5)
        clear = self.console.request("POST", "/api/devices/3/clear", {"digest": delivered})
        self.assertEqual(clear.status, 200, clear.body)
        self.assertEqual(self.get_json("/api/devices/3/records")["count"], 0)

    # ---- trace ---------------------------------------------------------------------

    def test_trace_shows_the_last_calls_with_their_frames(self):
        self.get_json("/api/devices/3/records")
        self.get_json("/api/devices/5/records", status=502)
        entries = self.get_json("/api/trace")["entries"]
        self.assertEqual([e["function"] for e in entries], ["ReadDataFPC", "ReadDataFPC"])
        self.assertTrue(entries[0]["ok"])
        self.assertIn(" sent AA", entries[0]["frame"])
        self.assertEqual(entries[1]["error"]["name"], "no reply")
        later = self.get_json(f"/api/trace?after={entries[0]['sequence']}")["entries"]
        self.assertEqual([e["address"] for e in later], [5])

    # ---- the rules -----------------------------------------------------------------

    def test_every_api_call_needs_the_token(self):
        c = self.console
        cookie = f"tq37_token_{c.base.rsplit(':', 1)[1]}"
        cases = [
            ("none", {}, 401),
            ("wrong bearer", {"Authorization": "Bearer " + "0" * len(c.token)}, 401),
            ("bearer with a prefix", {"Authorization": "Bearer " + c.token[:-1]}, 401),
            ("cookie of another port", {"Cookie": f"tq37_token_1={c.token}"}, 401),
            ("right cookie", {"Cookie": f"a=b; {cookie}={c.token}"}, 200),
            ("right bearer", {"Authorization": "Bearer " + c.token}, 200),
        ]
        for what, headers, status in cases:
            for method, path in (("GET", "/api/line"), ("POST", "/api/devices/3/clear")):
                with self.subTest(what=what, path=path):
                    if status == 401 or method == "GET":
                        reply = c.request(method, path, token=False, headers=headers)
                        self.assertEqual(reply.status, status, reply.body)
        self.assertEqual(self.get_json("/api/devices/3/records")["count"], 5)

    def test_a_foreign_host_or_origin_is_refused(self):
        c = self.console
        port = c.base.rsplit(":", 1)[1]
        cases = [
            ({"Host": "attacker.example"}, 403),
            ({"Host": f"attacker.example:{port}"}, 403),
            ({"Host": f"127.0.0.1:{int(port) + 1}"}, 403),
            ({"Host": f"10.0.0.1:{port}"}, 403),
            ({"Origin": "http://attacker.example"}, 403),
            ({"Origin": "null"}, 403),
            ({"Host": f"localhost:{port}"}, 200),
            ({"Host": f"LocalHost:{port}", "Origin": f"http://LocalHost:{port}"}, 200),
            ({"Origin": c.base}, 200),
        ]
        before = c.requests_seen()
        for headers, status in cases:
            for path in ("/api/devices/3/records", "/"):
                with self.subTest(headers=headers, path=path):
                    self.assertEqual(c.request("GET", path, headers=headers).status, status)
        self.assertEqual(c.requests_seen() - before, 3)

    def test_a_bad_request_gets_400_with_its_reason_and_sends_nothing(self):
        cases = [
            ("PUT", "/api/devices/3", b"{channel: 7}", "not JSON"),
            ("PUT", "/api/devices/3", [7], "object"),
            ("PUT", "/api/devices/3", {}, "object"),
            ("PUT", "/api/devices/3", {"channel": 256}, "0 to 255"),
            ("PUT", "/api/devices/3", {"channel": -1}, "0 to 255"),
            ("PUT", "/api/devices/3", {"channel": 7.5}, "0 to 255"),
            ("PUT", "/api/devices/3", {"channel": "7"}, "0 to 255"),
            ("PUT", "/api/devices/3", {"relay-time": 7}, "not a setting"),
            ("PUT", "/api/devices/3", {"record_count": 0}, "not a setting"),
            ("PUT", "/api/devices/3", {"channel": 7, "buzzer": 300}, "buzzer"),
            ("PUT", "/api/devices/3", {"number": 0}, "1 to 65534"),
            ("PUT", "/api/devices/3", {"number": 65535}, "1 to 65534"),
            ("PUT", "/api/devices/3", {"clock": "2026-13-01T00:00"}, "no date"),
            ("PUT", "/api/devices/3", {"clock": "1999-01-01T00:00"}, "2000 to 2099"),
            ("PUT", "/api/devices/3", {"clock": "GGGGGGGGGGGG"}, "clock"),
            ("PUT", "/api/devices/3", {"ethernet": "02:00:5E:10:00"}, "an address like"),
            ("PUT", "/api/devices/3", {"ethernet": "zz:00:5E:10:00:01"}, "an address like"),
            ("PUT", "/api/devices/3", {"network": {"ip": "10.0.0"}}, "network.ip"),
            ("PUT", "/api/devices/3", {"network": "10.0.0.6"}, "network"),
            ("PUT", "/api/devices/3", {"network": {"port": 70000}}, "0 to 65535"),
            ("PUT", "/api/devices/3", {"network": {"dns": "1.1.1.1"}}, "network field"),
            ("PUT", "/api/devices/3", {"colour": 1}, "not a setting"),
            ("PUT", "/api/devices/any", {"channel": 7}, "address"),
            ("PUT", "/api/devices/65535", {"channel": 7}, "65535"),
            ("POST", "/api/devices/3/clear", b"yes", "digest"),
            ("POST", "/api/devices/3/clear", {"digest": 5}, "digest"),
            ("GET", "/api/devices?from=9&to=3", None, "above"),
            ("GET", "/api/devices?from=1&to=65535", None, "to"),
            ("GET", "/api/devices/x1/records", None, "address"),
        ]
        for method, path, body, reason in cases:
            with self.subTest(path=path, body=body):
                before = self.console.requests_seen()
                reply = self.console.request(method, path, body)
                self.assertEqual(reply.status, 400, reply.body)
                self.assertIn(reason, reply.json()["error"]["message"])
                self.assertEqual(self.console.requests_seen(), before, "something was sent")
        self.assertEqual(self.get_json("/api/devices/3")["device"]["channel"], 1)
        self.assertEqual(self.get_json("/api/devices/3/records")["count"], 5)

    def test_state_changes_only_by_put_and_post(self):
        cases = [
            ("GET", "/api/devices/3/clear", "POST"),
            ("DELETE", "/api/devices/3", "GET, PUT"),
            ("POST", "/api/devices/3", "GET, PUT"),
            ("GET", "/api/scan/stop", "POST"),
            ("PUT", "/api/devices/3/records", "GET"),
        ]
        before = self.console.requests_seen()
        for method, path, allow in cases:
            with self.subTest(method=method, path=path):
                reply = self.console.request(method, path)
                self.assertEqual(reply.status, 405)
                self.assertEqual(reply.headers["Allow"], allow)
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

    def test_the_page_sets_its_cookie_only_from_the_right_token(self):
        c = self.console
        port = c.base.rsplit(":", 1)[1]
        page = c.request("GET", "/?token=" + c.token, token=False)
        self.assertEqual(page.status, 200)
        self.assertIn(b"<title>tq37 console</title>", page.body)
        cookie = page.headers["Set-Cookie"]
        self.assertEqual(cookie, f"tq37_token_{port}={c.token}; Path=/; HttpOnly; SameSite=Strict")
        self.assertIn("frame-ancestors 'none'", page.headers["Content-Security-Policy"])
        for query in ("", "?token=" + "0" * len(c.token)):
            with self.subTest(query=query):
                self.assertIsNone(c.request("GET", "/" + query, token=False).headers["Set-Cookie"])
        for asset, kind in (("/app.js", "text/javascript"), ("/style.css", "text/css")):
            with self.subTest(asset=asset):
                reply = c.request("GET", asset, token=False)
                self.assertEqual(reply.status, 200)
                self.assertTrue(reply.headers["Content-Type"].startswith(kind))
        self.assertEqual(c.request("GET", "/nothing.js").status, 404)

    def test_ctrl_c_stops_the_server(self):
        self.assertEqual(self.console.stop(), 0)


class Listening(unittest.TestCase):
    def test_another_address_than_loopback_gets_a_warning(self):
        import subprocess
        from serve_harness import programs
        cli, _ = programs()
        # 192.0.2.1 is no address of this machine: the warning comes, the bind fails.
        run = subprocess.run([cli, "--device", "/dev/null", "serve", "--listen", "192.0.2.1:0"],
                             capture_output=True, text=True, timeout=20)
        self.assertEqual(run.returncode, 1)
        self.assertIn("warning: listening on 192.0.2.1", run.stderr)
        self.assertIn("cannot listen on 192.0.2.1", run.stderr)

    def test_listen_takes_host_and_port(self):
        import subprocess
        from serve_harness import programs
        cli, _ = programs()
        for listen in ("8037", "::1:8037", ":8037", "127.0.0.1:x"):
            with self.subTest(listen=listen):
                run = subprocess.run([cli, "--device", "/dev/null", "serve", "--listen", listen],
                                     capture_output=True, text=True, timeout=20)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("--listen", run.stderr)


if __name__ == "__main__":
    unittest.main()
