"""gunicorn settings for the transaction server behind nginx (see README.md, "Deploying").

    DLMDEMO_CONFIG=/etc/dlm/server.json \
        gunicorn -c tools/demo-server/deploy/gunicorn.conf.py --chdir tools/demo-server dlmdemo.wsgi:application

nginx in front reads whole requests before it passes them on (slow clients
meet nginx's timeouts, not a worker), so synchronous workers suffice: each
answer is CPU work of a few milliseconds, or a database commit for a log.
"""

import os

bind = os.environ.get("DLMDEMO_BIND", "127.0.0.1:8000")
# About two workers per core: one may wait for the database while another computes.
workers = int(os.environ.get("DLMDEMO_WORKERS", 2 * (os.cpu_count() or 1) + 1))
worker_class = "sync"
# The catalog (digests, encrypted copies) is prepared once, before the workers fork.
preload_app = True
# A worker silent for this long is restarted; no answer takes nearly as long.
timeout = 30
graceful_timeout = 10
# Seconds an idle connection from nginx is kept.
keepalive = 5
# Bounded requests (nginx bounds them first): request line, header fields, their size.
limit_request_line = 8190
limit_request_fields = 50
limit_request_field_size = 8190
# The access log is nginx's.
accesslog = None
errorlog = "-"
