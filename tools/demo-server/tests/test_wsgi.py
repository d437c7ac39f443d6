"""The WSGI application under gunicorn answers the transaction steps byte for byte as the built-in server does."""

import json
import os
import re
import subprocess
import tempfile
import time
import unittest

from tests import support
from tests.support import ORDER, protected, request
from tests.test_limits import LIMIT, padded_log
from tests.test_protocol import log_body


class Gunicorn:
    """gunicorn running the application with the configuration `config`, on a free loopback port."""

    def __init__(self, config, workers=2, start_timeout=30):
        self._tmp = tempfile.TemporaryDirectory()
        path = os.path.join(self._tmp.name, "server.json")
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(config, handle)
        self._stderr = open(os.path.join(self._tmp.name, "stderr"), "w+b")
        self.proc = subprocess.Popen(
            [support.PYTHON, "-m", "gunicorn", "--bind", "127.0.0.1:0", "--workers", str(workers),
             "--preload", "--chdir", support.SERVER_DIR, "dlmdemo.wsgi:application"],
            stdout=subprocess.DEVNULL, stderr=self._stderr, env={**os.environ, "DLMDEMO_CONFIG": path})
        self.base = self._listening(start_timeout)

    def _listening(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            match = re.search(r"Listening at: (http://127\.0\.0\.1:[0-9]+)", self.stderr_text())
            if match:
                return match.group(1) + "/"
            time.sleep(0.05)  # polling its log for the address
        text = self.stderr_text()
        self.stop()
        raise RuntimeError(f"gunicorn did not start: {text}")

    def stderr_text(self):
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
        self._tmp.cleanup()


def _requests(base):
    """(name, method, URL, body) of the transaction steps, good and bad, below `base`."""
    def step(name, **kw):
        return protected(f"{base}dlmgr_{name}.php?id={kw.get('order', ORDER)}&machine_id=M-1"
                         f"&productlanguage={kw.get('language', 'EN')}&use_enc={kw.get('use_enc', 1)}")
    document = "<downloadlog><file>Grüße ûï¾ÿ</file></downloadlog>"
    return [
        ("step1 encrypted", "GET", step("step1"), None),
        ("step1 plain, German", "GET", step("step1", use_enc=0, language="DE"), None),
        ("step1 head", "HEAD", step("step1"), None),
        ("step1 unknown order", "GET", step("step1", order="NOSUCHORDER"), None),
        ("step2 encrypted", "GET", step("step2"), None),
        ("step2 plain", "GET", step("step2", use_enc=0), None),
        ("step2 unprotected", "GET", f"{base}dlmgr_step2.php?id={ORDER}", None),
        ("step2 undecryptable", "GET", f"{base}dlmgr_step2.php?data=QUJD", None),
        ("step4 log", "POST", step("step4"), log_body(document)),
        ("step4 plain", "POST", step("step4", use_enc=0), log_body(document)),
        ("step4 malformed", "POST", step("step4"), b"Log=%%%not-base64\0"),
        ("step4 by GET", "GET", step("step4"), None),
        ("step4 over the limit", "POST", step("step4"), padded_log(document, LIMIT + 1)),
        ("picture", "GET", f"{base}pictures/tiny/box.png", None),
        ("load check", "GET", protected(f"{base}mirror1/loadcheck.php?mirror=1"), None),
        ("unknown", "GET", f"{base}nothing-here", None),
    ]


class WsgiParityTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()

    def answers(self, base, via):
        """(status, Content-Type, body) of every request, sent to `via` but named below `base`."""
        result = {}
        for name, method, url, body in _requests(base):
            status, headers, data = request(via + url[len(base):], method, body=body)
            result[name] = (status, headers.get("Content-Type"), data)
        return result

    def test_answers_are_those_of_the_built_in_server(self):
        for form in ([], ["--compact"]):
            with self.subTest(form=form):
                builtin = self.start(*form)
                # The application names the built-in server's addresses, so the documents match.
                work = os.path.join(self._tmp.name, f"work{len(form)}")
                wsgi = Gunicorn({"catalog": self.catalog, "work": work, "public_base": builtin.base,
                                 "compact": bool(form)})
                self.addCleanup(wsgi.stop)
                expected = self.answers(builtin.base, builtin.base)
                actual = self.answers(builtin.base, wsgi.base)
                self.assertEqual(expected["step4 over the limit"][0], 413)
                self.assertEqual(expected["step2 encrypted"][0], 200)
                for name in expected:
                    self.assertEqual(actual[name], expected[name], name)
                # The two logs sent are stored, the refused ones not.
                for db in (builtin.db, os.path.join(work, "logs.sqlite")):
                    logs = support.run_cli("logs", "--db", db).stdout
                    self.assertEqual(logs.count("Grüße"), 2, logs)

    def test_mirror_addresses_come_from_the_configuration(self):
        work = os.path.join(self._tmp.name, "mirrors")
        wsgi = Gunicorn({"catalog": self.catalog, "work": work, "public_base": "https://dl.example.com/base",
                         "mirrors": {"1": "https://m1.example.com", "3": "http://m3.example.net/tiny-mirror/"}},
                        workers=1)
        self.addCleanup(wsgi.stop)
        status, _, body = request(protected(f"{wsgi.base}dlmgr_step2.php?id={ORDER}&use_enc=0"))
        self.assertEqual(status, 200)
        urls = re.findall(r"<url>([^<]*)</url>", body.decode("cp1252"))
        self.assertIn("https://m1.example.com/tiny/0/alpha.bin", urls)
        self.assertIn("https://dl.example.com/base/mirror2/tiny/0/alpha.bin", urls)
        self.assertIn("http://m3.example.net/tiny-mirror/tiny/0/alpha.bin", urls)
        self.assertIn(b"<loadcheck>https://m1.example.com/loadcheck.php?mirror=1</loadcheck>", body)
        status, _, body = request(protected(f"{wsgi.base}dlmgr_step1.php?id={ORDER}&use_enc=0"))
        self.assertIn(b"<boxshoturl>https://dl.example.com/base/pictures/tiny/box.png</boxshoturl>", body)


if __name__ == "__main__":
    unittest.main()
