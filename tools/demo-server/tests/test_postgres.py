"""The log store on PostgreSQL: a cluster of the test's own, many clients, and a server killed mid-load."""

import glob
import importlib.util
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from tests import support
from tests.support import protected, request
from tests.test_protocol import log_body

CLIENTS = 50


def _postgres_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


def _psycopg2_missing():
    return importlib.util.find_spec("psycopg2") is None


class Cluster:
    """A PostgreSQL cluster in a temporary folder, reached by its Unix socket only."""

    def __init__(self, bindir):
        self._bindir = bindir
        self.folder = tempfile.mkdtemp(prefix="dlm-pg-")
        # initdb refuses root: the cluster then belongs to the postgres user.
        self._as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self._as:
            shutil.chown(self.folder, "postgres")
        self._data = os.path.join(self.folder, "data")
        self._run("initdb", "-D", self._data, "-A", "trust", "-U", "dlm", "--no-sync")
        self._run("pg_ctl", "-D", self._data, "-w", "-l", os.path.join(self.folder, "log"),
                  "-o", f"-k {self.folder} -c listen_addresses= -p 5432", "start")
        self.address = f"postgresql://dlm@/postgres?host={self.folder}&port=5432"

    def _run(self, tool, *args):
        result = subprocess.run([*self._as, os.path.join(self._bindir, tool), *args],
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"{tool} failed: {result.stdout}{result.stderr}")

    def stop(self):
        try:
            self._run("pg_ctl", "-D", self._data, "-w", "-m", "immediate", "stop")
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipIf(_postgres_bin() is None or _psycopg2_missing(),
                 "needs PostgreSQL and python3-psycopg2 (./dev setup installs them)")
class PostgresLogStoreTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.cluster = Cluster(_postgres_bin())
        cls.addClassCleanup(cls.cluster.stop)

    def logs(self):
        result = support.run_cli("logs", "--db", self.cluster.address)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def send_log(self, server, document):
        url = protected(server.step_url("step4", machine="PG"))
        status, _, body = request(url, "POST", body=log_body(document))
        return status == 200 and support.program_status(body, "step4") == 2

    def test_acknowledged_logs_survive_a_killed_server(self):
        server = support.Server("--catalog", self.catalog, "--db", self.cluster.address)
        self.addCleanup(server.stop)
        self.assertEqual(server.db, self.cluster.address)
        acknowledged, lock, stop = [], threading.Lock(), threading.Event()

        def client(number):
            sent = 0
            while not stop.is_set():
                document = f"<downloadlog><client>{number}</client><n>{sent}</n></downloadlog>"
                try:
                    if not self.send_log(server, document):
                        return
                except OSError:
                    return  # the server is gone
                with lock:
                    acknowledged.append(document)
                sent += 1

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for thread in threads:
            thread.start()
        try:
            support.wait_until(lambda: len(acknowledged) >= 300, timeout=120)
        finally:
            server.proc.kill()  # mid-load, no chance to finish anything
            stop.set()
            for thread in threads:
                thread.join(30)
        stored = self.logs()
        lost = [d for d in acknowledged if stored.count(d + "\n") != 1]
        self.assertEqual(lost, [], f"{len(lost)} of {len(acknowledged)} acknowledged logs lost or doubled")

        # A new server on the same store goes on where the killed one stopped.
        again = support.Server("--catalog", self.catalog, "--db", self.cluster.address)
        self.addCleanup(again.stop)
        self.assertTrue(self.send_log(again, "<downloadlog>after the kill</downloadlog>"))
        self.assertIn("<downloadlog>after the kill</downloadlog>", self.logs())

    def test_unreachable_database_stops_the_server_at_start(self):
        result = support.run_cli("--port", "0", "--catalog", self.catalog, "--db",
                                 f"postgresql://dlm@/postgres?host={self.cluster.folder}&port=1")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot open log database", result.stderr)


if __name__ == "__main__":
    unittest.main()
