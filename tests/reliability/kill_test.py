#!/usr/bin/python3
"""Kills the real mailvetproc at random moments while it works through a spool
full of generated pairs, starts it again each time, and checks that every
message ends as one whole pair in exactly one place, its data file either the
original or the whole rewrite (and a mail python's email package reads
without defects), and its envelope with one weight line at most.

The configuration runs most of the filter: the built-in engine on a
one-line database (a message with the signature is held in the virus folder
and the administrator gets a notification), a filter file, SPF and a
blocklist against nsd on a loopback address (serving the senders' policy,
the blocklist and the other test zones), subject tags, warning headers,
footers, spam holds and alerts. Every notification must be a whole pair
that reads as a mail.

    kill_test.py --binary PATH [--pairs N] [--kills K] [--legacy L] [--seed S] [--keep]

Each worker claims its pairs into a folder of its own in work (w1, w2, ...);
before the first start, L pairs are left in work itself as an earlier
version claimed them (with their originals, some rewritten), which start-up
must recover as well.

A failure prints the seed and the ids at fault; the same seed replays the
same kill schedule (the filter's own timing still varies)."""

import argparse
import base64
import email
import email.policy
import fcntl
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "mailserver")

def global_cfg(dns):
    return ("LOGFILE Mailvet\\logs\\spam####.log\r\n"
            "LOGLEVEL LOW\r\n"
            "DNS %s\r\n"
            "XINHEADER X-Checked-For: %%MAILFROM%%\r\n"
            "XSPOOLNAME ON\r\n"
            "T dnsbl zone.test x 5 0\r\n"
            "TW dnsbl zone.test x 5 0\r\n"
            "TWF dnsbl zone.test x 5 0\r\n"
            "HOLDME dnsbl zone.test x 20 0\r\n"
            "FILTERS filter Mailvet\\rules.txt F 5 0\r\n"
            "SPFFAIL spf fail x 10 0\r\n"
            "LISTED ip4r bl.example.test 127.0.0.2 9 0\r\n" % dns)


ACTIONS = (
    "T SUBJECT\r\n"
    "TW WARN X-Spam-Test: %TESTNAME% fired\r\n"
    "TWF FOOTER This message looked like spam.\r\n"
    "HOLDME HOLD\r\n"
    "FILTERS SUBJECT\r\n"
    "SPFFAIL WARN X-Spf: %TESTNAME% failed\r\n"
    "LISTED ALERT\r\n"
)
RULES = "BODY 10 CONTAINS cheap pills\r\n"
MAILVET_CFG = "THREADS 8\r\nWAITFORMAIL 50\r\nWAITFORTHREADS 5\r\nAVGUPDATE OFF\r\nAUTOREVIEW ON\r\n"
VIRUS_CFG = "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL LOW\r\nVIRDIR virus\r\n"
ADMIN_TEMPLATE = ("From: mailvet@example.test\r\nTo: postmaster@example.test\r\n"
                  "Subject: Virus alert: %VIRUSNAME%\r\n\r\nFound %VIRUSNAME% in %VIRUSFILE%.\r\n")
# The built-in engine's database: one signature, carried by the "virus" kind.
SIGNATURE = "MAILVET-KILL-TEST-SIGNATURE-7F3A"
DATABASE = "Mailvet.Test.Kill:0:*:%s\n" % SIGNATURE.encode().hex()

# The test DNS server's zones: the senders' SPF policy, the blocklist, and
# empty zones for the other names the filter asks about, so that every
# look-up is answered at once.
ZONES = {
    "sender.test": "@ TXT \"v=spf1 ip4:192.0.2.0/24 -all\"\n",
    "bl.example.test": "66.2.0.192 A 127.0.0.2\n",
    "zone.test": "",
    "2.0.192.in-addr.arpa": "",
    "100.51.198.in-addr.arpa": "",
}

# What each kind of message is: its connecting IP, its first body line, and
# whether it carries the engine's signature in an attachment.
KINDS = [
    ("plain", "192.0.2.10", "Nothing to see.", False),
    ("tagged", "192.0.2.10", "rsp set off TWF", False),
    ("held", "192.0.2.10", "rsp set off HOLDME", False),
    ("virus", "192.0.2.10", "The file you asked for.", True),
    ("filtered", "192.0.2.10", "Buy cheap pills today.", False),
    ("spf", "198.51.100.7", "Nothing to see.", False),  # outside the sender's policy
    ("listed", "192.0.2.66", "Nothing to see.", False),  # on the blocklist: an alert
]
KIND = {k[0]: k for k in KINDS}
REFERENCE_ID = "k999999"


def message_id(n):
    return "k%06d" % n


def mail(mid, kind):
    _, ip, line, attached = KIND[kind]
    head = ("Received: from mail.sender.test [%s] by mx.example.test with SMTP id %s;\r\n"
            "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: message %s\r\n"
            "Message-ID: <%s@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n" % (ip, mid, mid, mid))
    text = "%s\r\nHello %s.\r\n" % (line, mid)
    if not attached:
        return head + "Content-Type: text/plain\r\n\r\n" + text
    attachment = base64.b64encode(("Report\r\n%s\r\n" % SIGNATURE).encode()).decode()
    return (head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"part-b\"\r\n\r\n"
            "--part-b\r\nContent-Type: text/plain\r\n\r\n" + text +
            "--part-b\r\nContent-Type: application/octet-stream; name=\"report.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"report.bin\"\r\n\r\n"
            + attachment + "\r\n--part-b--\r\n")


def envelope(mid):
    return "Written\r\nsender@sender.test\r\nalice@example.test\r\nid: %s\r\n" % mid


class Install:
    def __init__(self, root, binary, dns):
        self.root = root
        self.binary = binary
        shutil.copytree(FIXTURES, os.path.join(root, "MailServer"))
        for folder, _, files in os.walk(os.path.join(root, "MailServer")):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    text = f.read()
                text = text.replace(b"@ROOT@", os.path.join(root, "MailServer").encode())
                text = text.replace(b"<dns1>127.0.0.1</dns1>", b"<dns1>%s</dns1>" % dns.encode())
                with open(path, "wb") as f:
                    f.write(text)
        service = os.path.join(root, "MailServer", "Service")
        os.remove(os.path.join(service, "domainlist.dialect0.xml"))
        self.spool = os.path.join(root, "MailServer", "Spool")
        self.proc = os.path.join(self.spool, "proc")
        for sub in ("work", "error"):
            os.makedirs(os.path.join(self.proc, sub), exist_ok=True)
        self.program = os.path.join(root, "Program")
        self.product = os.path.join(self.program, "Mailvet")
        os.makedirs(os.path.join(self.product, "logs"))
        os.makedirs(os.path.join(self.product, "scanners", "AVG", "db"))
        self.write(os.path.join(self.product, "Mailvet.CFG"), MAILVET_CFG)
        self.write(os.path.join(self.product, "global.CFG"), global_cfg(dns))
        self.write(os.path.join(self.product, "$default$.spamward"), ACTIONS)
        self.write(os.path.join(self.product, "rules.txt"), RULES)
        self.write(os.path.join(self.product, "Virus.CFG"), VIRUS_CFG)
        self.write(os.path.join(self.product, "admin.eml"), ADMIN_TEMPLATE)
        self.write(os.path.join(self.product, "scanners", "AVG", "db", "local.ndb"), DATABASE)
        self.registry = os.path.join(root, "registry.conf")
        self.write(self.registry,
                   "[SYSTEM\\CurrentControlSet\\Services\\Mailvetproc]\r\nImagePath=\"%s\"\r\n\r\n"
                   "[Software\\Hollowbrook]\r\nMailConfigFilePath=%s\r\n"
                   % (os.path.join(self.program, "mailvetproc"), os.path.join(service, "mailConfig.xml")))
        self.process = None

    @staticmethod
    def write(path, text):
        with open(path, "w", newline="") as f:
            f.write(text)

    def drop(self, mid, kind):
        self.write(os.path.join(self.proc, mid + ".hdr"), envelope(mid))
        tmp = os.path.join(self.root, mid + ".tmp")
        self.write(tmp, mail(mid, kind))
        os.rename(tmp, os.path.join(self.proc, mid + ".eml"))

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

    def work_folders(self):
        """work and the workers' folders in it."""
        work = os.path.join(self.proc, "work")
        folders = [work]
        if os.path.isdir(work):
            folders += [os.path.join(work, n) for n in sorted(os.listdir(work))
                        if is_worker_folder(n) and os.path.isdir(os.path.join(work, n))]
        return folders

    def leave_in_work(self, mid, kind, rewritten):
        """A pair as an earlier version left it claimed in work: both files
        with their ".orig" second names, the data file perhaps rewritten."""
        work = os.path.join(self.proc, "work")
        for name, text in ((mid + ".hdr", envelope(mid)), (mid + ".eml", mail(mid, kind))):
            path = os.path.join(work, name)
            self.write(path, text)
            os.link(path, path + ".orig")
        if rewritten:
            tmp = os.path.join(work, mid + ".em$")
            self.write(tmp, "X-Half: rewritten before the kill\r\n" + mail(mid, kind))
            os.rename(tmp, os.path.join(work, mid + ".eml"))

    def pending(self):
        """Data files still to be filtered."""
        count = 0
        for folder in [self.proc, os.path.join(self.proc, "review")] + self.work_folders():
            if os.path.isdir(folder):
                count += sum(1 for n in os.listdir(folder) if n.lower().endswith(".eml"))
        return count

    def drained(self):
        return self.pending() == 0

    def wait_drained(self, stall_seconds):
        """Waits while the filter makes progress: fails only when the number
        of pending data files has not fallen for stall_seconds (a slow,
        loaded machine still drains)."""
        last = self.pending()
        moved = time.time()
        while last > 0:
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
            now = self.pending()
            if now < last:
                moved = time.time()
            elif time.time() - moved > stall_seconds:
                return False
            last = now
        return True


def query(server, name, qtype, timeout):
    """One UDP question; the reply's rcode and answer count, or None."""
    qid = random.randrange(1 << 16)
    packet = struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0)
    for label in name.split("."):
        packet += bytes([len(label)]) + label.encode()
    packet += b"\0" + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        try:
            sock.sendto(packet, (server, 53))
            reply = sock.recv(4096)
        except OSError:
            return None
    if len(reply) < 12 or struct.unpack(">H", reply[:2])[0] != qid:
        return None
    return reply[3] & 0x0F, struct.unpack(">H", reply[6:8])[0]


class Nsd:
    """nsd in the foreground on a leased 127.0.0.x address (the lease files
    the other DNS tests use, so runs side by side never share one)."""
    LEASES = "/tmp/mailvet-dns-leases"

    def __init__(self, workdir, zones):
        self.dir = os.path.join(workdir, "nsd")
        os.makedirs(self.dir)
        self.lock, self.address = self.lease()
        conf = ("server:\n  ip-address: %s\n  port: 53\n  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n"
                "  zonesdir: \"%s\"\n  database: \"\"\n  pidfile: \"%s/nsd.pid\"\n  xfrdfile: \"%s/xfrd.state\"\n"
                "  xfrdir: \"%s\"\n  zonelistfile: \"%s/zone.list\"\n  logfile: \"%s/nsd.log\"\n"
                "  server-count: 1\n  verbosity: 1\n  hide-version: yes\n"
                # The filter asks hundreds of questions a second: nsd's rate
                # limiting would answer some cut short, and their tests not fire.
                "  rrl-ratelimit: 0\n"
                "remote-control:\n  control-enable: no\n"
                % ((self.address,) + (self.dir,) * 6))
        for zone, records in zones.items():
            conf += "zone:\n  name: \"%s\"\n  zonefile: \"%s.zone\"\n" % (zone, zone)
            Install.write(os.path.join(self.dir, zone + ".zone"),
                          "$ORIGIN %s.\n$TTL 300\n@ SOA ns1.%s. hostmaster.%s. 1 3600 900 604800 300\n"
                          "@ NS ns1.%s.\n%s" % (zone, zone, zone, zone, records))
        Install.write(os.path.join(self.dir, "nsd.conf"), conf)
        nsd = shutil.which("nsd") or ("/usr/sbin/nsd" if os.access("/usr/sbin/nsd", os.X_OK) else None)
        if not nsd:
            sys.exit("kill test: nsd is not installed (Debian package nsd); the test needs a real DNS server")
        self.out = open(os.path.join(self.dir, "nsd.out"), "wb")
        self.process = subprocess.Popen([nsd, "-d", "-c", os.path.join(self.dir, "nsd.conf")],
                                        stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        end = time.time() + 60  # nsd starts slowly on a loaded machine
        waiting = list(zones)
        while waiting:
            if self.process.poll() is not None or time.time() > end:
                self.stop()
                with open(os.path.join(self.dir, "nsd.out"), "rb") as f:
                    sys.exit("kill test: nsd on %s did not answer:\n%s" % (self.address, f.read().decode(errors="replace")))
            answer = query(self.address, waiting[0], 6, 0.3)
            if answer is not None and answer[0] == 0 and answer[1] >= 1:
                waiting.pop(0)
            else:
                time.sleep(0.05)

    def lease(self):
        os.makedirs(self.LEASES, exist_ok=True)
        hosts = [h for h in range(10, 251) if h != 53]
        offset = os.getpid() % len(hosts)
        for i in range(len(hosts)):
            address = "127.0.0.%d" % hosts[(offset + i) % len(hosts)]
            fd = os.open(os.path.join(self.LEASES, address), os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            free = True
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                with socket.socket(socket.AF_INET, kind) as sock:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    try:
                        sock.bind((address, 53))
                    except PermissionError:
                        sys.exit("kill test: binding port 53 needs root (as in CI)")
                    except OSError:
                        free = False
            if free:
                return fd, address
            os.close(fd)
        sys.exit("kill test: no 127.0.0.x address with a free port 53")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        os.close(self.lock)


def reference_outputs(binary, workdir, dns):
    """Runs one message of each kind through the filter without a kill: what
    each kind becomes, with its reference id in place of the message's id."""
    root = os.path.join(workdir, "reference")
    os.makedirs(root)
    inst = Install(root, binary, dns)
    rids = {}
    for i, (kind, *_rest) in enumerate(KINDS):
        rids[kind] = "r%06d" % i
        inst.drop(rids[kind], kind)
    inst.start()
    if not inst.wait_drained(60):
        sys.exit("reference run did not finish")
    time.sleep(0.2)
    inst.stop()
    outputs = {}
    for kind, rid in rids.items():
        found = locate(inst, rid)
        if len(found) != 1:
            sys.exit("reference message %s (%s) found %r" % (rid, kind, [p for p, _ in found]))
        place, files = found[0]
        if "data" not in files or "envelope" not in files:
            sys.exit("reference message %s (%s): half a pair in %s" % (rid, kind, place))
        outputs[kind] = (place, files["data"], files["envelope"], rid)
    faults, notices = check_generated(inst)
    if faults:
        sys.exit("reference run: " + "; ".join(faults))
    # The run shows the parts it was meant to: a virus held, a notification sent, tags from each test.
    want = {"virus": "virus", "held": "hold", "plain": "root"}
    for kind, place in want.items():
        if outputs[kind][0] != place:
            sys.exit("reference run: the %s message ended in %s, not %s" % (kind, outputs[kind][0], place))
    for kind, mark in (("filtered", b"Subject: "), ("spf", b"X-Spf: SPFFAIL failed"), ("virus", b"X-Mailvet-Virus: ")):
        if mark not in outputs[kind][1] or outputs[kind][1] == mail(rids[kind], kind).encode():
            sys.exit("reference run: the %s message was not changed (%r)\n%s"
                     % (kind, mark, outputs[kind][1].decode(errors="replace")))
    if notices < 2:  # the virus alert and the blocklist's alert
        sys.exit("reference run: %d notifications, not 2" % notices)
    return outputs


def is_worker_folder(name):
    return len(name) >= 2 and name[0] in "wW" and name[1:].isdigit()


def places(inst):
    """Folders a pair can end in, with the prefix its names carry there."""
    return ([("root", inst.spool, "x"), ("proc", inst.proc, "")] +
            [("work", folder, "") for folder in inst.work_folders()] +
            [("review", os.path.join(inst.proc, "review"), ""), ("error", os.path.join(inst.proc, "error"), ""),
             ("hold", os.path.join(inst.spool, "spam"), ""), ("virus", os.path.join(inst.program, "virus"), "")])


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


def mail_faults(data, mid):
    """What python's email package finds wrong with a message's data file."""
    msg = email.message_from_bytes(data, policy=email.policy.default)
    faults = []
    if msg.defects:
        faults.append("defects %s" % msg.defects)
    if str(msg["Message-ID"] or "") != "<%s@sender.test>" % mid:
        faults.append("Message-ID %r" % str(msg["Message-ID"]))
    text = msg.get_body(("plain",))
    if text is None or ("Hello %s." % mid) not in text.get_content():
        faults.append("its text part is not whole")
    return faults


def check_generated(inst):
    """Every notification in the spool is a whole pair that reads as a mail."""
    faults = []
    names = os.listdir(inst.spool)
    stems = {n[:-4] for n in names if n.startswith("X") and n[-4:].lower() in (".eml", ".hdr")}
    for stem in sorted(stems):
        data, env = os.path.join(inst.spool, stem + ".eml"), os.path.join(inst.spool, stem + ".hdr")
        if not (os.path.isfile(data) and os.path.isfile(env)):
            faults.append("notification %s: half a pair" % stem)
            continue
        with open(data, "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.default)
        if msg.defects or not msg["To"] or not msg["Subject"]:
            faults.append("notification %s does not read as a mail (defects %s)" % (stem, msg.defects))
    return faults, len(stems)


def check(inst, ids, reference):
    faults = []
    for mid, kind in ids:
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
        original = mail(mid, kind).encode()
        if place != ref_place:
            faults.append("%s: %s ended in %s, not %s" % (mid, kind, place, ref_place))
        if files["data"] != want_data and not (place != ref_place and files["data"] == original):
            faults.append("%s: data file is neither the original nor the whole rewrite" % mid)
        else:
            faults += ["%s: %s" % (mid, f) for f in mail_faults(files["data"], mid)]
        if files["envelope"] != want_env and not (place != ref_place and files["envelope"] == envelope(mid).encode()):
            faults.append("%s: envelope is neither the original nor the whole rewrite (%d weight lines)"
                          % (mid, files["envelope"].count(b"mailvetWt:")))
    work = os.path.join(inst.proc, "work")
    # The temporary logs, the workers' folders and the built-in engine's temp
    # folders stay; what the engine was unpacking at a kill is gone once the
    # filter has started again.
    leftovers = []
    for folder in inst.work_folders():
        prefix = os.path.relpath(folder, work) + "/" if folder != work else ""
        for n in os.listdir(folder):
            if n in ("TempLogs", "EngineTemp") or (folder == work and is_worker_folder(n)):
                continue
            leftovers.append(prefix + n)
        engine_temp = os.path.join(folder, "EngineTemp")
        if os.path.isdir(engine_temp):
            leftovers += [prefix + "EngineTemp/" + n for n in os.listdir(engine_temp)]
    if leftovers:
        faults.append("left in work: %s" % leftovers[:10])
    generated, _ = check_generated(inst)
    return faults + generated


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--pairs", type=int, default=3000)
    parser.add_argument("--kills", type=int, default=15)
    parser.add_argument("--legacy", type=int, default=20,
                        help="pairs left in work itself, as an earlier version claimed them")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--stall", type=int, default=120,
                        help="seconds without progress after which the final drain fails")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    rng = random.Random(seed)
    print("kill test: %d pairs, %d kills, %d left in work, seed %d" % (args.pairs, args.kills, args.legacy, seed),
          flush=True)

    workdir = tempfile.mkdtemp(prefix="mailvet-kill-")
    dns = None
    inst = None
    try:
        dns = Nsd(workdir, ZONES)
        reference = reference_outputs(args.binary, workdir, dns.address)
        os.makedirs(os.path.join(workdir, "run"))
        inst = Install(os.path.join(workdir, "run"), args.binary, dns.address)
        ids = []

        def add(count):
            for n in range(len(ids), len(ids) + count):
                kind = KINDS[rng.randrange(len(KINDS))][0]
                ids.append((message_id(n), kind))
                inst.drop(message_id(n), kind)

        for n in range(args.legacy):
            kind = KINDS[rng.randrange(len(KINDS))][0]
            mid = "l%06d" % n
            ids.append((mid, kind))
            inst.leave_in_work(mid, kind, rewritten=n % 2 == 1)
        add(args.pairs)
        # Kills are spread over the time the filter needs for the pairs.
        started = time.time()
        for k in range(args.kills):
            inst.start()
            time.sleep(rng.uniform(0.02, 1.5))
            inst.kill()
            if inst.drained():
                # Nothing left to interrupt: more pairs keep every kill meaningful.
                add(200)
        inst.start()
        if not inst.wait_drained(args.stall):
            print("FAILED (seed %d): the spool did not drain after the last start (%d data files left, "
                  "none done for %d s)" % (seed, inst.pending(), args.stall))
            inst.stop()
            args.keep = True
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
        for mid, kind in ids:
            counts[kind] = counts.get(kind, 0) + 1
        _, notices = check_generated(inst)
        used = len(inst.work_folders()) - 1
        print("passed (seed %d): %d pairs (%s; %d left in work), %d kills, %d notifications, %d workers' folders, "
              "every pair whole in one place, %.1f s"
              % (seed, len(ids), ", ".join("%s %d" % kv for kv in sorted(counts.items())), args.legacy, args.kills,
                 notices, used, elapsed))
        return 0
    finally:
        if inst and inst.process and inst.process.poll() is None:
            inst.kill()
        if dns:
            dns.stop()
        if args.keep:
            print("kept: " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
