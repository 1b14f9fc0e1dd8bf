"""tq37 collect as a service, without systemd as process 1: its readiness,
its reload and its stop told through a NOTIFY_SOCKET that the test makes, as
the service manager would; the journal's priority prefixes once JOURNAL_STREAM
names its standard error; a line that goes and comes back logged once each
way; the page's secrets kept out of the journal."""

import os
import re
import signal
import socket
import stat
import time
import unittest

from collector_harness import Fleet, read_text, wait_for


def journal_stream(path):
    """JOURNAL_STREAM's value for the file: DEVICE:INODE."""
    st = os.stat(path)
    return f"{st.st_dev}:{st.st_ino}"


class Notifications:
    """A datagram socket where the collector tells its state."""

    def __init__(self, folder, abstract=False):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = f"tq37-notify-{os.getpid()}-{id(self)}"
            self.socket.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = os.path.join(folder, "notify")
            self.socket.bind(self.address)
        self.socket.settimeout(15)

    def next(self):
        return self.socket.recv(4096).decode()

    def close(self):
        self.socket.close()


class Service(unittest.TestCase):
    def setUp(self):
        self.fleet = Fleet()
        self.addCleanup(self.fleet.close)

    def notifications(self, abstract=False):
        n = Notifications(self.fleet.folder, abstract)
        self.addCleanup(n.close)
        return n

    def test_ready_once_the_store_is_open_a_reload_and_a_stop(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                fleet = Fleet()
                self.addCleanup(fleet.close)
                a = fleet.add_line("a", [1])
                fleet.write_config([a])
                notify = Notifications(fleet.folder, abstract)
                self.addCleanup(notify.close)
                fleet.start(env={"NOTIFY_SOCKET": notify.address})
                ready = notify.next()
                self.assertTrue(ready.startswith("READY=1"), ready)
                self.assertTrue(os.path.exists(fleet.store), "ready before the store was opened")
                fleet.wait_in_log(r"^\S+ a address 1 \S+ harvested")

                # A reload onto two lines: told, then ready again, and the new line harvested.
                fleet.add_line("b", [4])
                fleet.write_config()
                fleet.collector.send_signal(signal.SIGHUP)
                self.assertRegex(notify.next(), r"^RELOADING=1\nMONOTONIC_USEC=\d+$")
                self.assertTrue(notify.next().startswith("READY=1"))
                fleet.wait_in_log(r"reloaded: .*: 2 lines")
                fleet.wait_in_log(r"^\S+ b address 4 \S+ harvested")

                # A configuration with a mistake: logged, and the run goes on as it was.
                with open(fleet.config, "a") as f:
                    f.write("colour = 3\n")
                fleet.collector.send_signal(signal.SIGHUP)
                self.assertTrue(notify.next().startswith("RELOADING=1"))
                self.assertTrue(notify.next().startswith("READY=1"))
                logged = fleet.wait_in_log(r"configuration: .*colour.*goes on as it was")
                fleet.wait_in_log(r"^\S+ b address 4 \S+ harvested", after=logged.end())

                self.assertEqual(fleet.stop(signal.SIGTERM), 0, fleet.errors())
                self.assertEqual(notify.next(), "STOPPING=1")

    def test_journal_lines_carry_priorities_and_a_line_gone_is_told_when_it_goes_and_comes_back(self):
        a = self.fleet.add_line("a", [1])
        self.fleet.write_config()
        err = os.path.join(self.fleet.folder, "collect.err")
        open(err, "wb").close()
        # The journal reads the stream that JOURNAL_STREAM names: here the
        # file that standard error is.
        self.fleet.start(env={"JOURNAL_STREAM": journal_stream(err)})
        self.fleet.wait_in_log(r"^<6>a address 1 \S+ harvested: \d+ records stored")
        a.unplug()
        gone = self.fleet.wait_in_log(r"^<4>a address 1 port: ")
        # Tried again after a growing pause (0.3, 0.6, 1.2 s): three tries
        # more, none of them logged.
        time.sleep(2.5)
        a.plug_in()
        self.fleet.wait_in_log(r"^<5>a address 1 \S+ answers: harvested again", timeout=20,
                               after=gone.end())
        self.assertEqual(self.fleet.stop(), 0)
        log = self.fleet.errors().splitlines()
        self.assertTrue(all(re.match(r"^<[3-7]>", line) for line in log), log)
        self.assertEqual(len([line for line in log if " port: " in line]), 1, log)
        self.assertEqual(len([line for line in log if "answers:" in line]), 1, log)

    def test_the_pages_address_and_token_stay_out_of_the_journal(self):
        self.fleet.add_line("a", [1])
        self.fleet.write_config()
        out = os.path.join(self.fleet.folder, "journal.out")
        with open(out, "wb") as stdout:
            self.fleet.start(["--listen", "127.0.0.1:0"], stdout=stdout,
                             env={"JOURNAL_STREAM": journal_stream(out)})
            self.assertEqual(self.fleet.collector.wait(timeout=15), 2)
        self.assertIn("give --page-file FILE", self.fleet.errors())

        page_file = os.path.join(self.fleet.folder, "page")
        with open(out, "wb") as stdout:
            self.fleet.start(["--listen", "127.0.0.1:0", "--page-file", page_file], stdout=stdout,
                             env={"JOURNAL_STREAM": journal_stream(out)})
            text = wait_for(lambda: "Bearer" in read_text(page_file) and read_text(page_file),
                            15, "the page file")
            self.assertEqual(stat.S_IMODE(os.stat(page_file).st_mode), 0o600)
            self.assertRegex(text, r"^http://127\.0\.0\.1:\d+/#code=[0-9a-f]+\nAuthorization: "
                                   r"Bearer [0-9a-f]+\n$")
            self.assertEqual(self.fleet.stop(), 0)
        for secret in re.findall(r"[0-9a-f]{32}", text):
            self.assertNotIn(secret, read_text(out) + self.fleet.errors())


if __name__ == "__main__":
    unittest.main(verbosity=2)
