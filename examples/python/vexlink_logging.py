#!/usr/bin/env python3
"""A Python program whose log records go to Vextrel: debug to critical, from two named threads through
two loggers, and one exception with its traceback.

vexlink.Handler sends each record with its level, file, line, function, logger name, thread and time,
so Vextrel can colour it by level, show the thread and open the source at the line that logged it. The
terminal gets the same records. From a checkout, without installing the module:

    PYTHONPATH=python python3 examples/python/vexlink_logging.py
"""

import logging
import threading
import time

import vexlink

db = logging.getLogger("example.db")
http = logging.getLogger("example.http")


def serve_requests():
    for path, status in (("/", 200), ("/login", 200), ("/report", 503), ("/admin", 403)):
        http.debug("GET %s", path)
        time.sleep(0.02)
        if status == 200:
            http.info("GET %s -> %d", path, status)
        elif status == 503:
            http.error("GET %s -> %d: the report service is down", path, status)
        else:
            http.warning("GET %s -> %d for an anonymous user", path, status)


def run_queries():
    db.debug("connecting to db01:5432")
    time.sleep(0.03)
    db.info("connected, pool of %d", 4)
    db.warning("query took %.1f s: SELECT * FROM orders", 2.4)
    try:
        {}["customer_id"]
    except KeyError:
        db.exception("row without a customer_id")
    db.critical("lost the connection to db01, giving up")


def main():
    logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(name)s: %(message)s")
    handler = vexlink.Handler()
    handler.setFormatter(logging.Formatter("%(name)s: %(message)s"))
    logging.getLogger().addHandler(handler)

    threads = [threading.Thread(target=serve_requests, name="http-worker"),
               threading.Thread(target=run_queries, name="db-worker")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    logging.getLogger("example").info("done")


if __name__ == "__main__":
    main()
