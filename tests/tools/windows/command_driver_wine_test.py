#!/usr/bin/python3
"""The command driver for Windows (vez_command_driver.exe) run under Wine, driven from the build
machine: its line protocol, and the commands that need no network server and no adapter, with the
configuration sealed with DPAPI in a temporary app data folder and read back by a second run.

  command_driver_wine_test.py --wine <the emulator's words...> -- <driver.exe> <version>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

WINE = []
DRIVER = ""
VERSION = ""


def windows_path(path):
    # Wine maps the build machine's root as drive Z:.
    return "Z:" + path.replace("/", "\\")


def run_driver(lines, folder=None, timeout=120):
    """Runs the driver with `lines` on standard input; its result lines, standard error and code."""
    args = WINE + [DRIVER]
    if folder is not None:
        args += ["--folder", windows_path(folder)]
    done = subprocess.run(args, input="".join(line + "\n" for line in lines), capture_output=True,
                          text=True, timeout=timeout)
    results = [json.loads(line) for line in done.stdout.splitlines()]
    return results, done.stderr, done.returncode


class DriverFolder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vez-driver-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def answers(self, *lines):
        results, stderr, code = run_driver(list(lines), self.folder)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(results[0], {"ready": True})
        return results[1:]


class LineProtocol(DriverFolder):
    def test_each_line_gets_its_answer_with_its_id(self):
        cases = [  # (line, expected answer)
            ('{"id": 1, "cmd": "get_app_version"}', {"id": 1, "ok": True, "value": VERSION}),
            ('{"id": "text id", "cmd": "get_status"}', {"id": "text id", "ok": True, "value": False}),
            ('{"cmd": "get_app_version"}', {"id": None, "ok": True, "value": VERSION}),
            ('{"id": [1, 2], "cmd": "nope"}', {"id": [1, 2], "ok": False, "error": "Unknown command: nope"}),
            ('{"id": 5}', {"id": 5, "ok": False, "error": 'malformed command line: "cmd" must be a command name'}),
            ('{"id": 6, "cmd": 7}', {"id": 6, "ok": False, "error": 'malformed command line: "cmd" must be a command name'}),
            ('{"id": 8, "cmd": "get_mtu", "args": []}',
             {"id": 8, "ok": False, "error": 'malformed command line: "args" must be an object'}),
            ('[1]', {"id": None, "ok": False, "error": "malformed command line: not a JSON object"}),
        ]
        answers = self.answers(*[line for line, _ in cases])
        self.assertEqual(answers, [answer for _, answer in cases])

    def test_text_that_is_no_json_is_refused_and_the_driver_goes_on(self):
        answers = self.answers("not json", '{"id": 1, "cmd": "get_mtu"', "", "   ",
                               '{"id": 2, "cmd": "get_app_version"}')
        self.assertEqual(len(answers), 3)  # blank lines are skipped
        for refused in answers[:2]:
            self.assertEqual(refused["id"], None)
            self.assertFalse(refused["ok"])
            self.assertTrue(refused["error"].startswith("malformed command line: not JSON: "), refused)
        self.assertEqual(answers[2], {"id": 2, "ok": True, "value": VERSION})

    def test_argument_refusals_name_the_key_and_the_command(self):
        answers = self.answers('{"id": 1, "cmd": "update_mtu", "args": {"mtu": "big"}}')
        self.assertFalse(answers[0]["ok"])
        self.assertIn("`mtu`", answers[0]["error"])
        self.assertIn("`update_mtu`", answers[0]["error"])

    def test_end_of_input_without_commands_ends_the_driver(self):
        self.assertEqual(self.answers(), [])


class Settings(DriverFolder):
    def test_settings_are_sealed_with_dpapi_and_read_back_by_the_next_run(self):
        answers = self.answers(
            '{"id": 1, "cmd": "update_mtu", "args": {"mtu": 1280}}',
            '{"id": 2, "cmd": "update_device_name", "args": {"name": "Wine Box"}}',
            '{"id": 3, "cmd": "update_udp_relay_server", "args": {"server": "relay.test:3479"}}',
            '{"id": 4, "cmd": "update_auto_connect_setting", "args": {"enable": true}}')
        self.assertEqual([a["ok"] for a in answers], [True] * 4, answers)
        self.assertEqual(answers[0]["value"], "Saved packet size setting")

        config = os.path.join(self.folder, "vizara-vez-config.json")
        with open(config, "rb") as sealed:
            content = sealed.read()
        self.assertNotIn(b"Wine Box", content)
        self.assertNotIn(b"relay.test", content)
        with self.assertRaises(ValueError):
            json.loads(content)

        again = self.answers('{"id": 1, "cmd": "get_mtu"}', '{"id": 2, "cmd": "get_my_device_name"}',
                             '{"id": 3, "cmd": "get_udp_relay_server"}', '{"id": 4, "cmd": "get_auto_connect_setting"}',
                             '{"id": 5, "cmd": "load_config"}')
        self.assertEqual([a["value"] for a in again[:4]], [1280, "Wine Box", "relay.test:3479", True])
        self.assertTrue(again[4]["ok"], again[4])

    def test_without_a_record_the_getters_answer_defaults_and_write_nothing(self):
        answers = self.answers('{"id": 1, "cmd": "get_mtu"}', '{"id": 2, "cmd": "get_auto_connect_setting"}',
                               '{"id": 3, "cmd": "get_udp_relay_server"}', '{"id": 4, "cmd": "get_my_device_name"}')
        self.assertEqual(answers[0]["value"], 1100)
        self.assertEqual(answers[1]["value"], False)
        self.assertEqual(answers[2]["value"], None)
        self.assertTrue(answers[3]["ok"], answers[3])  # the computer's name
        self.assertNotEqual(answers[3]["value"], "")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "vizara-vez-config.json")))

    def test_a_stop_without_a_session_is_refused(self):
        answers = self.answers('{"id": 1, "cmd": "stop_vpn"}')
        self.assertEqual(answers[0], {"id": 1, "ok": False, "error": "Connection is not active!"})


class DefaultFolder(unittest.TestCase):
    def test_without_folder_the_app_data_folder_is_in_roaming_app_data(self):
        prefix = os.environ["VEZ_WINE_PREFIX"]
        users = os.path.join(prefix, "drive_c", "users")
        results, stderr, code = run_driver(['{"id": 1, "cmd": "update_mtu", "args": {"mtu": 1234}}'])
        self.assertEqual(code, 0, stderr)
        self.assertTrue(results[1]["ok"], results)
        found = [os.path.join(users, user, "AppData", "Roaming", "com.vizara.vez")
                 for user in os.listdir(users)
                 if os.path.isfile(os.path.join(users, user, "AppData", "Roaming", "com.vizara.vez",
                                                "vizara-vez-config.json"))]
        self.assertEqual(len(found), 1, found)
        try:
            again, _, _ = run_driver(['{"id": 1, "cmd": "get_mtu"}'])
            self.assertEqual(again[1]["value"], 1234)
        finally:
            shutil.rmtree(found[0], ignore_errors=True)


if __name__ == "__main__":
    split = sys.argv.index("--")
    WINE = sys.argv[sys.argv.index("--wine") + 1:split]
    DRIVER, VERSION = sys.argv[split + 1], sys.argv[split + 2]
    unittest.main(argv=[sys.argv[0], "-v"])
