#!/usr/bin/env python3
"""Feeds a corpus (bench/make_corpus.py) to an rspamd normal worker over HTTP
/checkv2, each message with its envelope (sender, recipients, connecting
address, HELO), CONNECTIONS requests at a time on kept-alive connections.

Usage: bench/feed_rspamd.py CORPUS HOST:PORT [CONNECTIONS]
Prints "checked N errors E spam S seconds T" and the actions seen.
"""
import http.client
import json
import os
import sys
import threading
import time


def main():
    corpus, address = sys.argv[1], sys.argv[2]
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    host, port = address.rsplit(":", 1)
    with open(os.path.join(corpus, "corpus.json")) as f:
        info = json.load(f)
    messages = info["messages"]
    bodies = {}
    for m in messages:
        with open(os.path.join(corpus, m["name"] + ".eml"), "rb") as f:
            bodies[m["name"]] = f.read()
    lock = threading.Lock()
    state = {"next": 0, "errors": 0, "actions": {}, "spam": 0}

    def worker():
        conn = http.client.HTTPConnection(host, int(port), timeout=60)
        while True:
            with lock:
                i = state["next"]
                state["next"] += 1
            if i >= len(messages):
                break
            m = messages[i]
            headers = [("IP", m["ip"]), ("Helo", m["helo"]), ("From", m["from"]), ("Queue-Id", m["name"])]
            try:
                conn.putrequest("POST", "/checkv2", skip_accept_encoding=True)
                for k, v in headers:
                    conn.putheader(k, v)
                for r in m["rcpts"]:
                    conn.putheader("Rcpt", r)
                body = bodies[m["name"]]
                conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body)
                reply = conn.getresponse()
                data = reply.read()
                result = json.loads(data) if reply.status == 200 else {}
                action = result.get("action", "error %d" % reply.status)
                with lock:
                    state["actions"][action] = state["actions"].get(action, 0) + 1
                    if reply.status != 200:
                        state["errors"] += 1
                    elif action != "no action":
                        state["spam"] += 1
            except (OSError, http.client.HTTPException, ValueError):
                with lock:
                    state["errors"] += 1
                conn.close()
                conn = http.client.HTTPConnection(host, int(port), timeout=60)
        conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    print("checked %d errors %d spam %d seconds %.3f" % (len(messages), state["errors"], state["spam"], seconds))
    print("actions: " + ", ".join("%s %d" % kv for kv in sorted(state["actions"].items())))
    return 1 if state["errors"] else 0


if __name__ == "__main__":
    sys.exit(main())
