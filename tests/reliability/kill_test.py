#!/usr/bin/python3
"""Kills the real mailvetproc at random moments while it works through a spool
full of generated pairs, starts it again each time, and checks that every
message ends as one whole pair in exactly one place, its data file either the
original or the whole rewrite, and its envelope with one weight line at most.

    kill_test.py --binary PATH [--pairs N] [--kills K] [--seed S] [--keep]

A failure prints the seed and the ids at fault; the same seed replays the
same kill schedule (the filter's own timing still varies)."""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "mailserver")

GLOBAL_CFG = (
    "LOGFILE Mailvet\\logs\\spam####.log\r\n"
    "LOGLEVEL LOW\r\n"
    "XINHEADER X-Checked-For: %MAILFROM%\r\n"
    "XSPOOLNAME ON\r\n"
    "T dnsbl zone.test x 5 0\r\n"
    "TW dnsbl zone.test x 5 0\r\n"
    "TWF dnsbl zone.test x 5 0\r\n"
    "HOLDME dnsbl zone.test x 20 0\r\n"
)
ACTIONS = (
    "T SUBJECT\r\n"
    "TW WARN X-Spam-Test: %TESTNAME% fired\r\n"
    "TWF FOOTER This message looked like spam.\r\n"
    "HOLDME HOLD\r\n"
)
MAILVET_CFG = "THREADS 8\r\nWAITFORMAIL 50\r\nWAITFORTHREADS 5\r\nAVGUPDATE OFF\r\nAUTOREVIEW ON\r\n"

# What each kind of message asks for in its first body line.
KINDS = [("plain", "Nothing to see."), ("tagged", "rsp set off TWF"), ("held", "rsp set off HOLDME")]
REFERENCE_ID = "k999999"


def message_id(n):
    return "k%06d" % n


def mail(mid, kind_line):
    return ("Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id %s;\r\n"
            "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: message %s\r\n"
            "Message-ID: <%s@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
            "Content-Type: text/plain\r\n\r\n%s\r\nHello %s.\r\n" % (mid, mid, mid, kind_line, mid))


def envelope(mid):
    return "Written\r\nsender@sender.test\r\nalice@example.test\r\nid: %s\r\n" % mid


class Install:
    def __init__(self, root, binary):
        self.root = root
        self.binary = binary
        shutil.copytree(FIXTURES, os.path.join(root, "MailServer"))
        for folder, _, files in os.walk(os.path.join(root, "MailServer")):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    text = f.read()
                text = text.replace(b"@ROOT@", os.path.join(root, "MailServer").encode())
                text = text.replace(b"<dns1>127.0.0.1</dns1>", b"<dns1>%s</dns1>" % DNS_SERVER.encode())
                with open(path, "wb") as f:
                    f.write(text)
        service = os.path.join(root, "MailServer", "Service")
        os.remove(os.path.join(service, "domainlist.dialect0.xml"))
        self.spool = os.path.join(root, "MailServer", "Spool")
        self.proc = os.path.join(self.spool, "proc")
        for sub in ("work", "error"):
            os.makedirs(os.path.join(self.proc, sub), exist_ok=True)
        self.product = os.path.join(root, "Program", "Mailvet")
        os.makedirs(os.path.join(self.product, "logs"))
        self.write(os.path.join(self.product, "Mailvet.CFG"), MAILVET_CFG)
        self.write(os.path.join(self.product, "global.CFG"), GLOBAL_CFG)
        self.write(os.path.join(self.product, "$default$.spamward"), ACTIONS)
        self.registry = os.path.join(root, "registry.conf")
        self.write(self.registry,
                   "[SYSTEM\\CurrentControlSet\\Services\\Mailvetproc]\r\nImagePath=\"%s\"\r\n\r\n"
                   "[Software\\Hollowbrook]\r\nMailConfigFilePath=%s\r\n"
                   % (os.path.join(root, "Program", "mailvetproc"), os.path.join(service, "mailConfig.xml")))
        self.process = None

    @staticmethod
    def write(path, text):
        with open(path, "w", newline="") as f:
            f.write(text)

    def drop(self, mid, kind_line, folder=None):
        folder = folder or self.proc
        self.write(os.path.join(folder, mid + ".hdr"), envelope(mid))
        tmp = os.path.join(self.root, mid + ".tmp")
        self.write(tmp, mail(mid, kind_line))
        os.rename(tmp, os.path.join(folder, mid + ".eml"))

    def start(self):
        env = dict(os.environ, MAILVET_REGISTRY=self.registry)
        out = open(os.path.join(self.root, "mailvetproc.out"), "ab")
        self.process = subprocess.Popen([self.binary], env=env, stdout=out, stderr=out)

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.kill()
            return -1

    def drained(self):
        for sub in ("", "work", "review"):
            folder = os.path.join(self.proc, sub)
            if os.path.isdir(folder) and any(n.lower().endswith(".eml") for n in os.listdir(folder)):
                return False
        return True

    def wait_drained(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if self.drained():
                return True
            time.sleep(0.1)
        return self.drained()


# The mail server's DNS server: one that answers at once and knows no names,
# so that no look-up waits for its time-out (set by main).
DNS_SERVER = "127.0.0.1"


def start_dns_server():
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "refusing_dns.py")
    server = subprocess.Popen(["/usr/bin/python3", script], stdout=subprocess.PIPE, text=True)
    address = server.stdout.readline().strip()
    if not address:
        server.wait()
        sys.exit("kill test: the refusing DNS server did not start")
    return server, address


def reference_outputs(binary, workdir):
    """Runs one message of each kind through the filter without a kill: what
    each kind becomes, with REFERENCE_ID in place of its id."""
    root = os.path.join(workdir, "reference")
    os.makedirs(root)
    inst = Install(root, binary)
    for i, (kind, line) in enumerate(KINDS):
        inst.drop(REFERENCE_ID[:-1] + str(i), line)
    inst.start()
    if not inst.wait_drained(60):
        sys.exit("reference run did not finish")
    time.sleep(0.2)
    inst.stop()
    outputs = {}
    for i, (kind, _) in enumerate(KINDS):
        rid = REFERENCE_ID[:-1] + str(i)
        found = locate(inst, rid)
        if len(found) != 1:
            sys.exit("reference message %s (%s) found %r" % (rid, kind, found))
        place, files = found[0]
        outputs[kind] = (place, files["data"], files["envelope"], rid)
    return outputs


def places(inst):
    """Folders a pair can end in, with the prefix its names carry there."""
    return [("root", inst.spool, "x"), ("proc", inst.proc, ""), ("work", os.path.join(inst.proc, "work"), ""),
            ("review", os.path.join(inst.proc, "review"), ""), ("error", os.path.join(inst.proc, "error"), ""),
            ("hold", os.path.join(inst.spool, "spam"), "")]


def locate(inst, mid):
    found = []
    for place, folder, prefix in places(inst):
        files = {}
        for ext, key in ((".eml", "data"), (".hdr", "envelope")):
            path = os.path.join(folder, prefix + mid + ext)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    files[key] = f.read()
        if files:
            found.append((place, files))
    return found


def check(inst, ids, reference):
    faults = []
    for mid, kind, line in ids:
        found = locate(inst, mid)
        if len(found) != 1:
            faults.append("%s: in %d places %s" % (mid, len(found), [p for p, _ in found]))
            continue
        place, files = found[0]
        if "data" not in files or "envelope" not in files:
            faults.append("%s: half a pair in %s" % (mid, place))
            continue
        ref_place, ref_data, ref_env, rid = reference[kind]
        want_data = ref_data.replace(rid.encode(), mid.encode())
        want_env = ref_env.replace(rid.encode(), mid.encode())
        original = mail(mid, line).encode()
        if place != ref_place:
            faults.append("%s: %s ended in %s, not %s" % (mid, kind, place, ref_place))
        if files["data"] != want_data and not (place != ref_place and files["data"] == original):
            faults.append("%s: data file is neither the original nor the whole rewrite" % mid)
        if files["envelope"] != want_env and not (place != ref_place and files["envelope"] == envelope(mid).encode()):
            faults.append("%s: envelope is neither the original nor the whole rewrite (%d weight lines)"
                          % (mid, files["envelope"].count(b"mailvetWt:")))
    work = os.path.join(inst.proc, "work")
    leftovers = [n for n in os.listdir(work) if n != "TempLogs"]
    if leftovers:
        faults.append("left in work: %s" % leftovers[:10])
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--pairs", type=int, default=3000)
    parser.add_argument("--kills", type=int, default=15)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    rng = random.Random(seed)
    print("kill test: %d pairs, %d kills, seed %d" % (args.pairs, args.kills, seed), flush=True)

    global DNS_SERVER
    dns, DNS_SERVER = start_dns_server()
    workdir = tempfile.mkdtemp(prefix="mailvet-kill-")
    try:
        reference = reference_outputs(args.binary, workdir)
        os.makedirs(os.path.join(workdir, "run"))
        inst = Install(os.path.join(workdir, "run"), args.binary)
        ids = []
        for n in range(args.pairs):
            kind, line = KINDS[rng.randrange(len(KINDS))]
            mid = message_id(n)
            ids.append((mid, kind, line))
            inst.drop(mid, line)
        # Kills are spread over the time the filter needs for the pairs.
        started = time.time()
        for k in range(args.kills):
            inst.start()
            time.sleep(rng.uniform(0.02, 1.5))
            inst.kill()
            if inst.drained():
                # Nothing left to interrupt: more pairs keep every kill meaningful.
                for n in range(len(ids), len(ids) + 200):
                    kind, line = KINDS[rng.randrange(len(KINDS))]
                    ids.append((message_id(n), kind, line))
                    inst.drop(message_id(n), line)
        inst.start()
        if not inst.wait_drained(max(120, args.pairs // 20)):
            print("FAILED (seed %d): the spool did not drain after the last start" % seed)
            inst.stop()
            return 1
        time.sleep(0.3)
        code = inst.stop()
        faults = check(inst, ids, reference)
        elapsed = time.time() - started
        if code != 0:
            faults.append("the last run ended with %d" % code)
        if faults:
            print("FAILED (seed %d): %d faults" % (seed, len(faults)))
            for f in faults[:50]:
                print("  " + f)
            args.keep = True
            return 1
        counts = {}
        for mid, kind, _ in ids:
            counts[kind] = counts.get(kind, 0) + 1
        print("passed (seed %d): %d pairs (%s), %d kills, every pair whole in one place, %.1f s"
              % (seed, len(ids), ", ".join("%s %d" % kv for kv in sorted(counts.items())), args.kills, elapsed))
        return 0
    finally:
        dns.terminate()
        dns.wait()
        if args.keep:
            print("kept: " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
