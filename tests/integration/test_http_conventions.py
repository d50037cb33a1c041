"""Routing, CORS and the request/response conventions every endpoint shares."""
import http.client
import socket
import unittest

from bridge_process import Bridge

POS = {"x": 1, "y": 2, "z": 3, "yaw": 0}


class Conventions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.__exit__(None)

    def request(self, *args, **kwargs):
        return self.bridge.request(*args, **kwargs)

    def test_unknown_paths_and_methods(self):
        cases = [
            ("GET", "/pos", 405), ("PUT", "/audio/settings", 405), ("DELETE", "/health", 405),
            ("GET", "/health/", 404), ("GET", "/HEALTH", 404), ("GET", "/nope", 404), ("POST", "/", 405),
        ]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                got, headers, body = self.request(method, path)
                self.assertEqual(got, status)
                self.assertEqual(body, "")
                self.assertEqual(headers["access-control-allow-origin"], "*")

    def test_query_string_does_not_change_the_route(self):
        self.assertEqual(self.request("GET", "/health?x=1")[0], 200)

    def test_cors_preflight_is_answered_without_the_handler(self):
        for path in ("/pos", "/audio/settings", "/nowhere"):
            with self.subTest(path=path):
                status, headers, body = self.request("OPTIONS", path, headers={
                    "Origin": "http://127.0.0.1:8080", "Access-Control-Request-Method": "POST",
                    "Access-Control-Request-Headers": "content-type"})
                self.assertEqual((status, body), (200, ""))
                for name in ("allow-origin", "allow-methods", "allow-headers"):
                    self.assertEqual(headers["access-control-" + name], "*")
                self.assertEqual(headers["vary"],
                                 "origin, access-control-request-method, access-control-request-headers")
        # The /pos handler never ran: no position has been stored.
        self.assertIsNone(self.bridge.get_json("/health")["last_pos_age_ms"])

    def test_body_refusals(self):
        cases = [
            ("text/plain", '{"x":1,"y":2,"z":3,"yaw":0}', 415,
             "Expected request with `Content-Type: application/json`"),
            (None, '{"x":1,"y":2,"z":3,"yaw":0}', 415,
             "Expected request with `Content-Type: application/json`"),
            ("application/json", "{nope", 400, "Failed to parse the request body as JSON: "),
            ("application/json", '{"x":1,"y":2,"z":3,"yaw":0} x', 400, "Failed to parse the request body as JSON: "),
            ("application/json", '{"y":2,"z":3,"yaw":0}', 422,
             "Failed to deserialize the JSON body into the target type: missing field `x`"),
            ("application/json", '{"x":1,"x":1,"y":2,"z":3,"yaw":0}', 422,
             "Failed to deserialize the JSON body into the target type: duplicate field `x`"),
            ("application/json", '{"x":1,"y":2,"z":3,"yaw":0,"cell_id":"a","cellId":"b"}', 422,
             "duplicate field `cell_id`"),
            ("application/json", '{"x":"1","y":2,"z":3,"yaw":0}', 422, "invalid type"),
            ("application/json", '[1,2,3]', 422, "Failed to deserialize the JSON body into the target type: "),
        ]
        for content_type, body, status, text in cases:
            with self.subTest(body=body, content_type=content_type):
                headers = {"Content-Type": content_type} if content_type else {}
                got, response_headers, response_body = self.request("POST", "/pos", body=body, headers=headers)
                self.assertEqual(got, status, response_body)
                self.assertIn(text, response_body)
                self.assertEqual(response_headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(response_headers["access-control-allow-origin"], "*")
        self.assertIsNone(self.bridge.get_json("/health")["last_pos_age_ms"], "refused bodies change nothing")

    def test_json_content_type_variants_are_accepted(self):
        for content_type in ("application/json; charset=utf-8", "Application/JSON", "application/vnd.game+json"):
            with self.subTest(content_type=content_type):
                status, _, body = self.request("POST", "/audio/settings", body="{}",
                                               headers={"Content-Type": content_type})
                self.assertEqual(status, 200, body)

    def test_unsigned_fields_refuse_negative_and_fractional_values(self):
        for formids in ("[-1]", "[1.5]", '["7"]', "[4294967296]"):
            with self.subTest(formids=formids):
                status, _, body = self.request("POST", "/talking", body='{"formids":%s}' % formids,
                                               headers={"Content-Type": "application/json"})
                self.assertEqual(status, 422, body)
                self.assertIn("formids", body)

    def test_numbers_beyond_the_double_range_are_infinite(self):
        big = "1" + "0" * 400
        cases = [
            ("/audio/settings", '{"gain_input": 1e400, "gain_output": -1e400}', 200, '"gain_input":4.0'),
            ("/audio/settings", '{"gain_output": %s}' % big, 200, '"gain_output":4.0'),
            ("/pos", '{"x": 1e400, "y": 2, "z": 3, "yaw": 0}', 400, "non-finite floats in body"),
            ("/pos", '[1, -1e400, 3, 0, null, null]', 400, "non-finite floats in body"),
            ("/audio/voice-range", '{"range_units": -1e400}', 400, "range_units must be positive"),
            ("/talking", '{"formids": [1e400]}', 422, "formids[0]: invalid type: floating point"),
            ("/talking", '{"formids": [%s]}' % big, 422, "formids[0]: invalid type: floating point"),
            # A string that looks like one is no number.
            ("/audio/voice-range", '{"range_units": "1e400"}', 422, "invalid type: string"),
        ]
        for path, body, status, text in cases:
            with self.subTest(path=path, body=body[:60]):
                got, _, answer = self.request("POST", path, body=body, headers={"Content-Type": "application/json"})
                self.assertEqual(got, status, answer)
                self.assertIn(text, answer)
        self.assertEqual(self.bridge.post("/audio/settings", {"gain_input": 1.0, "gain_output": 1.0})[0], 200)

    def test_array_form_and_unknown_fields(self):
        self.assertEqual(self.bridge.post("/audio/voice-range", [300])[0], 200)
        self.assertEqual(self.bridge.get_json("/audio/voice-range"), {"range_units": 300.0})
        self.assertEqual(self.bridge.post("/audio/voice-range", [1, 2])[0], 422)
        self.assertEqual(self.bridge.post("/audio/voice-range", {"range_units": 2100, "extra": [1, {}]})[0], 200)

    def test_body_over_2_mib_is_refused_with_413(self):
        body = '{"formids":[' + ",".join(["1"] * 1_500_000) + "]}"  # 3 MB
        self.assertGreater(len(body), 2 * 1024 * 1024)
        status, _, text = self.request("POST", "/talking", body=body, headers={"Content-Type": "application/json"})
        self.assertEqual((status, text), (413, "Failed to buffer the request body: length limit exceeded"))
        # Just under the limit is fine.
        body = '{"formids":[' + ",".join(["1"] * 1_500_000)[: 2 * 1024 * 1024 - 20].rstrip(",") + "]}"
        self.assertLessEqual(len(body), 2 * 1024 * 1024)
        self.assertEqual(self.request("POST", "/talking", body=body, headers={"Content-Type": "application/json"})[0], 200)

    def test_floats_are_written_in_shortest_round_trip_form(self):
        for sent, written in ((4, "4.0"), (0.1, "0.1"), (1234.5678, "1234.5677"), (10000, "10000.0")):
            with self.subTest(sent=sent):
                status, _, body = self.bridge.post("/audio/voice-range", {"range_units": sent})
                self.assertEqual(status, 200)
                self.assertEqual(body, '{"range_units":%s}' % written)

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.bridge.port, timeout=5)
        for _ in range(50):
            conn.request("POST", "/pos", body='{"x":1,"y":2,"z":3,"yaw":0}', headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            self.assertEqual(response.read(), b"")
            self.assertIsNone(response.getheader("content-type"))
        conn.close()

    def test_malformed_http_closes_only_that_connection(self):
        with socket.create_connection(("127.0.0.1", self.bridge.port), timeout=5) as raw:
            raw.sendall(b"NOT HTTP AT ALL\r\n\r\n")
            raw.settimeout(5)
            try:
                rest = raw.recv(100)
            except ConnectionResetError:
                rest = b""
            self.assertEqual(rest, b"")
        self.assertEqual(self.request("GET", "/health")[0], 200)

    def test_refused_headers_are_answered_before_the_close(self):
        big = b"X-Filler: " + b"a" * 9000 + b"\r\n"
        cases = [
            ("header over the limit", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big + b"\r\n", 431),
            ("length beside chunked", b"POST /pos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("chunked beside length", b"POST /pos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400),
            ("two different lengths", b"POST /pos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
             b"Content-Length: 3\r\n\r\n{}", 400),
        ]
        for name, request, status in cases:
            with self.subTest(case=name):
                with socket.create_connection(("127.0.0.1", self.bridge.port), timeout=10) as raw:
                    raw.sendall(request)
                    answer = b""
                    while True:  # until the bridge closes: nothing of the request is taken as another one
                        chunk = raw.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:200])
                self.assertIn(b"Connection: close", answer)
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)
                # Who sent a header we could not read is unknown: no page may read the answer.
                self.assertNotIn(b"\r\naccess-control-", answer.lower())
        self.assertEqual(self.request("GET", "/health")[0], 200)

    def test_listens_on_loopback_only(self):
        import subprocess
        out = subprocess.run(["ss", "-Hltn", f"sport = :{self.bridge.port}"], capture_output=True, text=True)
        if out.returncode != 0:
            self.skipTest("ss is not available")
        self.assertIn(f"127.0.0.1:{self.bridge.port}", out.stdout)


if __name__ == "__main__":
    unittest.main()
