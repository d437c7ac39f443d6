"""The deployment example as shipped: nginx with the site file (TLS, a static mirror) in front of gunicorn."""

import os
import shutil
import socket
import ssl
import subprocess
import unittest

from tests import support
from tests.support import ORDER, protected, request
from tests.test_limits import LIMIT, padded_log
from tests.test_protocol import log_body
from tests.test_tls import write_authority
from tests.test_wsgi import Gunicorn

DEPLOY = os.path.join(support.SERVER_DIR, "deploy")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
MIRROR_HOST = "m1.test"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Nginx:
    """nginx in the foreground with a prefix folder of its own, serving the site file."""

    def __init__(self, folder, values, port):
        with open(os.path.join(DEPLOY, "nginx-site.conf"), encoding="utf-8") as handle:
            site = handle.read()
        for name, value in values.items():
            site = site.replace(f"@{name}@", value)
        self.site = os.path.join(folder, "site.conf")
        with open(self.site, "w", encoding="utf-8") as handle:
            handle.write(site)
        temp = [f"{kind}_temp_path {folder}/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")]
        main = os.path.join(folder, "nginx.conf")
        with open(main, "w", encoding="utf-8") as handle:
            # As root, the workers stay root to read the test's private folders.
            handle.write(("user root;\n" if os.geteuid() == 0 else "")
                         + f"daemon off;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
                         + "events { worker_connections 256; }\n"
                         + f"http {{ access_log off; {' '.join(temp)} include {self.site}; }}\n")
        self._log = os.path.join(folder, "error.log")
        self.proc = subprocess.Popen([NGINX, "-p", folder, "-c", main], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        support.wait_until(lambda: self._accepts(port) or self.proc.poll() is not None, timeout=20)
        if self.proc.poll() is not None:
            raise RuntimeError(f"nginx did not start: {self.log()}")

    @staticmethod
    def _accepts(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def log(self):
        with open(self._log, errors="replace") as handle:
            return handle.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@unittest.skipIf(not os.path.exists(NGINX), "needs nginx (./dev setup installs it)")
class DeploymentTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        folder = cls._tmp.name
        authority, cert, key = write_authority(folder)
        cls.trusted = ssl.create_default_context(cafile=authority)
        cls.trusted.check_hostname = False  # the mirror is asked for by name on a loopback address
        mirrors = os.path.join(folder, "mirrors")
        result = support.run_cli("mirror-tree", cls.catalog, mirrors)
        assert result.returncode == 0, result.stderr
        cls.port = free_port()
        cls.base = f"https://127.0.0.1:{cls.port}/"
        cls.mirror = f"https://{MIRROR_HOST}:{cls.port}/"
        cls.work = os.path.join(folder, "work")
        gunicorn = Gunicorn({"catalog": cls.catalog, "work": cls.work, "public_base": cls.base,
                             "mirrors": {"1": cls.mirror}}, workers=2)
        cls.addClassCleanup(gunicorn.stop)
        cls.nginx = Nginx(os.path.join(folder), {
            "LISTEN": f"127.0.0.1:{cls.port}", "SERVER_NAME": "127.0.0.1", "MIRROR_NAME": MIRROR_HOST,
            "CERT": cert, "KEY": key, "UPSTREAM": gunicorn.base[len("http://"):-1], "MIRRORS": mirrors,
        }, cls.port)
        cls.addClassCleanup(cls.nginx.stop)

    def on_mirror(self, url, headers=None):
        """A request to a mirror address, sent to the loopback port with the mirror's host name."""
        self.assertTrue(url.startswith(self.mirror), url)
        local = self.base + url[len(self.mirror):]
        return request(local, headers={"Host": MIRROR_HOST, **(headers or {})}, context=self.trusted)

    def test_steps_over_tls_and_files_from_the_static_mirror(self):
        step2 = protected(f"{self.base}dlmgr_step2.php?id={ORDER}&machine_id=M&productlanguage=EN&use_enc=1")
        status, _, body = request(step2, context=self.trusted)
        self.assertEqual(status, 200, self.nginx.log())
        doc = support.Doc.parse(support.reply_text(body))
        alpha = doc.section("files").entries("file")[0].section("downloads").entries("download")[0]
        self.assertEqual(alpha.get("url"), f"{self.mirror}tiny/0/alpha.bin")
        self.assertEqual(self.on_mirror(alpha.get("url"))[2], support.ALPHA)
        status, headers, data = self.on_mirror(alpha.get("url"), {"Range": "bytes=10-"})
        self.assertEqual((status, data), (206, support.ALPHA[10:]))
        self.assertTrue(headers.get("ETag"))
        status, _, data = self.on_mirror(protected(alpha.get("loadcheck")))
        self.assertEqual((status, data), (200, b"25"))

    def test_logs_are_stored_and_one_over_the_limit_refused(self):
        step4 = protected(f"{self.base}dlmgr_step4.php?id={ORDER}&machine_id=M&productlanguage=EN&use_enc=1")
        for size, status in ((LIMIT, 200), (LIMIT + 1, 413)):
            with self.subTest(size=size):
                document = f"<downloadlog><size>{size}</size></downloadlog>"
                self.assertEqual(request(step4, "POST", body=padded_log(document, size),
                                         context=self.trusted)[0], status)
        self.assertEqual(request(step4, "POST", body=log_body("<downloadlog/>"), context=self.trusted)[0], 200)
        logs = support.run_cli("logs", "--db", os.path.join(self.work, "logs.sqlite")).stdout
        self.assertIn(f"<size>{LIMIT}</size>", logs)
        self.assertNotIn(f"<size>{LIMIT + 1}</size>", logs)


if __name__ == "__main__":
    unittest.main()
