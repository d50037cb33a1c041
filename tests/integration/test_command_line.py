"""Options, exit statuses and the start-up and shutdown log lines of the real binary."""
import re
import signal
import socket
import unittest

from bridge_process import ON_WINDOWS, Bridge, free_port, run_bridge

OPTIONS_IN_ORDER = [
    ("--port", "PORT", "Puerto HTTP a bindear en 127.0.0.1"),
    ("--log-file", "LOG_FILE", "Path opcional para logging a archivo (además de stdout)"),
    ("--watchdog-ms", "WATCHDOG_MS", "Si no llegó /pos en este intervalo, desactivar positional audio"),
    ("--mumble-username", "MUMBLE_USERNAME", "Username para conectarse al Mumble server. Si vacío, NO se conecta."),
    ("--mumble-host", "MUMBLE_HOST", "Host del Mumble server"),
    ("--mumble-port", "MUMBLE_PORT", "Puerto del Mumble server"),
    ("--mumble-cert-sha256", "HEX", "SHA-256 del certificado"),
]


class HelpAndVersion(unittest.TestCase):
    def test_help_lists_every_option_in_order_and_exits_0(self):
        result = run_bridge("--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        positions = []
        for option, value_name, help_start in OPTIONS_IN_ORDER:
            match = re.search(re.escape(option) + r"\s+" + re.escape(value_name), result.stdout)
            self.assertIsNotNone(match, f"{option} {value_name} missing from:\n{result.stdout}")
            self.assertIn(help_start, result.stdout)
            positions.append(match.start())
        self.assertEqual(positions, sorted(positions))
        for default in ("19999", "5000", "64738"):
            self.assertIn(default, result.stdout)

    def test_version(self):
        result = run_bridge("--version")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.strip(), "vorna-mumble-bridge 0.17.2")

    def test_usage_errors_exit_2(self):
        cases = [
            ["--port", "70000"],
            ["--port", "-1"],
            ["--port", "abc"],
            ["--watchdog-ms", "1.5"],
            ["--watchdog-ms", "-1"],
            ["--watchdog-ms", "99999999999999999999"],
            ["--port", "0x52D1"],
            ["--port", "65536"],
            ["--mumble-port"],
            ["--no-such-option"],
            ["-p", "1"],
            ["--mumble-cert-sha256", "abcd"],
            ["--mumble-cert-sha256", "zz" * 32],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run_bridge(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.strip(), "the parser says what was wrong")


class StartUpAndShutdown(unittest.TestCase):
    def test_default_start_logs_in_order_and_ctrl_c_exits_0(self):
        with Bridge() as bridge:
            bridge.wait_for_log("watchdog: no pos in >5000ms → positional audio cleared")
            status = bridge.stop(signal.SIGINT)
            log = bridge.log()
        self.assertEqual(status, 0, log)
        expected = [
            f"vorna_mumble_bridge: ==== vorna-mumble-bridge v0.17.2 starting on 127.0.0.1:{bridge.port} ====",
            "vorna_mumble_bridge: [boot] Features: Ping TCP-only stats, playback fallback, hot-swap input/output, CORS, telemetry",
            "vorna_mumble_bridge::mumble_client: [mumble-client] no --mumble-username set, skipping voice connect (audio off)",
            f"vorna_mumble_bridge: listening on http://127.0.0.1:{bridge.port}",
            "vorna_mumble_bridge: shutdown signal received",
        ]
        positions = [log.find(line) for line in expected]
        self.assertNotIn(-1, positions, log)
        self.assertEqual(positions, sorted(positions), log)
        self.assertEqual(log.count("positional audio cleared"), 1, log)
        self.assertNotIn("--log-file", log)

    @unittest.skipIf(ON_WINDOWS, "Windows has no SIGTERM; Wine ends the process outright")
    def test_sigterm_also_drains_and_exits_0(self):
        with Bridge() as bridge:
            self.assertEqual(bridge.stop(signal.SIGTERM), 0, bridge.log())

    def test_log_file_is_only_a_warning_and_no_file_is_created(self):
        with Bridge("--log-file", "x.log", "--mumble-username", "") as bridge:
            bridge.wait_for_log("no --mumble-username set")
            log = bridge.log()
            self.assertRegex(log, r"warn.*vorna_mumble_bridge: --log-file provisto \(x\.log\): "
                                  r"MVP usa solo stdout; el launcher redirige el stream\.")
        import os
        self.assertFalse(os.path.exists("x.log"))

    def test_watchdog_duration_option_is_used(self):
        with Bridge("--watchdog-ms", "250") as bridge:
            bridge.wait_for_log("watchdog: no pos in >250ms → positional audio cleared")

    def test_port_in_use_exits_1_after_the_banner(self):
        # Also with a Mumble connection already under way, which is stopped on the way out.
        no_server = ["--mumble-username", "x", "--mumble-host", "127.0.0.1", "--mumble-port", str(free_port())]
        for args in ([], no_server):
            with self.subTest(args=args):
                port = free_port()
                with socket.socket() as holder:
                    holder.bind(("127.0.0.1", port))
                    holder.listen()
                    bridge = Bridge(*args, port=port, wait=False)
                    status = bridge.proc.wait(timeout=10)
                    log = bridge.log()
                    bridge.log_file.close()
                self.assertEqual(status, 1, log)
                self.assertIn("starting on 127.0.0.1:", log)
                if ON_WINDOWS:
                    # Winsock's WSAEADDRINUSE, or WSAEACCES when the holder keeps the port exclusive.
                    self.assertRegex(log, r"\nError: [^\n]+ \(os error (10048|10013)\)\r?\n$")
                else:
                    self.assertTrue(log.endswith("Error: Address already in use (os error 98)\n"), log)
                self.assertNotIn("listening on", log)

    def test_spdlog_level_filters_per_target(self):
        env = {"SPDLOG_LEVEL": "info,vorna_mumble_bridge=warn"}
        with Bridge("--log-file", "y.log", env=env, wait=False) as bridge:
            bridge.wait_for_log("skipping voice connect")
            log = bridge.log()
        self.assertIn("--log-file provisto", log)          # warning of the filtered target
        self.assertNotIn("starting on", log)                # its info lines are gone
        self.assertIn("[mumble-client] no --mumble-username", log)  # other targets keep info


if __name__ == "__main__":
    unittest.main()
