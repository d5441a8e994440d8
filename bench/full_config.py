#!/usr/bin/env python3
"""Writes the bench's realistic configuration into an install tree laid out
from demo/ (bench/run_all.sh does that), and the DNS zones it asks about.

Usage: bench/full_config.py INSTALL_ROOT CORPUS DNS_ADDRESS ZONE_FOLDER

- Program/Mailvet/global.CFG: header and content tests, a filter file of PCRE
  rules, ip4r, dnsbl, rhsbl, envfrom and spf tests against DNS_ADDRESS, the
  heuristics levels and the supertest, a weight test;
- per-recipient action files with SUBJECT, HEADER and HOLD;
- Program/Mailvet/Virus.CFG with the built-in engine on a home-made database
  of a few hundred signatures in Mailvet/scanners/AVG/db (one of them matches
  the corpus's marker);
- ZONE_FOLDER: one zone file per zone and zones.txt naming them, for nsd.
"""
import hashlib
import json
import os
import random
import struct
import sys


def write(path, text, crlf=True):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        f.write(text.replace("\n", "\r\n") if crlf else text)


GLOBAL_CFG = """# bench: a mail server's spam tests
LOGFILE Mailvet\\logs\\mvt####.log
LOGLEVEL MID
DNS {dns}
XSPOOLNAME ON
XINHEADER X-Mailvet-Checked: %MAILFROM% to %ALLRECIPS%
HOP 0
HOPHIGH 1
WHITELIST from trusted.bench.test
# blocklists on the bench's own DNS server
IPBL ip4r ipbl.bench.test 127.0.0.2 10 0
IPBLANY ip4r ipbl.bench.test * 2 0
SENDERBL dnsbl %MAILFROMBL%.mfbl.bench.test 127.0.0.2 6 0
RHSBL rhsbl rhsbl.bench.test 127.0.0.2 10 0
ENVFROM envfrom x x 6 0
SPFFAIL spf fail x 8 0
SPFPASS spf pass x -3 0
# header tests
BADHEADERS badheaders x x 4 0
SPAMHEADERS spamheaders x x 4 0
DYNHELO dynhelo x x 3 0
FROMNOMATCH fromnomatch x x 1 0
LONGSUBJ subjectchars 60 x 2 0
SUBJSPACES subjectspaces 10 x 2 0
NONENGLISH nonenglish x x 1 0
# content tests
BASE64 base64 x x 2 0
CODES codes x x 3 0
COMMENTS comments 3 x 2 0
NOLEGIT nolegitcontent x x 2 0
BIGMSG msgsize 300 x 1 0
RULES filter Mailvet\\rules.txt F 0 0
CONVERSATION filter Mailvet\\hamrules.txt F 0 0
# scores
HEUR7 heuristics 7 x 3 0
HEUR8 heuristics 8 x 6 0
HEUR9 heuristics 9 x 10 0
HEUR10 heuristics 10 x 14 0
SUPER supertest 0.95 x 5 0
SPAMMY weight x x 20 0
LIKELY weightrange x x 8 19
"""

RULES = """# bench: PCRE and plain rules over the message
MAXWEIGHT 30
SUBJECT 6 PCRE (?i)\\b(won|winner|prize|reward|casino|viagra)\\b
SUBJECT 4 PCRE (?i)(limited time|act now|urgent|\\$\\$\\$|90% off)
SUBJECT 3 PCRE [A-Z]{{6,}}
BODY 5 PCRE (?i)click\\s+here\\s+to\\s+claim
BODY 4 PCRE (?i)\\b(cheap meds|no prescription needed|earn money fast)\\b
BODY 3 PCRE (?i)make \\$\\d+ a week
BODY 2 PCRE (?i)\\b100% free\\b
BODY 2 PCRE (?i)lowest price guaranteed
BODY 2 PCRE (?i)casino bonus
BODY 2 PCRE (?i)<img[^>]+width=1 height=1
ANYWHERE 3 PCRE (?i)https?://offers\\.[a-z0-9.-]+/claim
HEADERS 2 PCRE (?im)^X-Mailer: Bulk Mailer
HEADERS 1 PCRE (?m)^Received: from [0-9-]+\\.dynamic\\.
MAILFROM 3 ENDSWITH .cheap-deals1.bench.test
REMOTEIP 2 CIDR 203.0.113.0/24
HELO 2 CONTAINS dynamic
"""

HAM_RULES = """# bench: signs of a conversation lower the weight
MINWEIGHT -10
BODY -3 PCRE (?i)\\b(meeting agenda|minutes|quarterly budget)\\b
HEADERS -2 PCRE (?im)^In-Reply-To: <
SUBJECT -2 STARTSWITH Re:
"""

# Per-recipient actions: the domain's default for everyone, one user of its own.
DOMAIN_ACTIONS = """# bench: actions of every recipient in example.test
RULES SUBJECT [SPAM?]
HEUR9 SUBJECT [SPAM?]
HEUR10 SUBJECT [SPAM]
IPBL HEADER X-Bench-Listed: %TESTNAME% %WARNING%
RHSBL HEADER X-Bench-Rhsbl: %WARNING%
SPFFAIL HEADER X-Bench-Spf: fail
LIKELY HEADER X-Bench-Score: %WEIGHT% (%TESTSFAILED%)
SPAMMY HOLD
"""
USER_ACTIONS = """# bench: alice wants everything tagged and held, nothing deleted
RULES SUBJECT [RULES]
LIKELY SUBJECT [LIKELY SPAM]
SPAMMY HOLD
ENVFROM HEADER X-Bench-Envfrom: no MX for %MAILFROM%
"""
GLOBAL_ACTIONS = """# bench: actions for recipients without a file of their own
SPAMMY HOLD
"""

VIRUS_CFG = """# bench: the built-in engine on the bench's database
LOGFILE Mailvet\\logs\\vir####.log
LOGLEVEL MID
LOG_OK ON
VIRDIR {root}/MailServer/Spool/virus
BUILTINSCANNER ON
BANCLSID ON
AUTOFORGE OFF
"""


def virus_database(folder, marker, rng):
    """A few hundred signatures: body patterns (.ndb) and file hashes (.hdb)."""
    ndb = ["Bench.Marker.Test-1:0:*:%s" % marker.encode().hex()]
    for i in range(299):
        pattern = rng.randbytes(rng.randint(12, 24)).hex()
        if i % 5 == 0:  # some with a gap, as real signatures have
            cut = len(pattern) // 2
            cut -= cut % 2
            pattern = pattern[:cut] + "{-20}" + pattern[cut:]
        ndb.append("Bench.Pattern.Sig%d-%d:0:*:%s" % (i, i + 2, pattern))
    hdb = []
    for i in range(100):
        blob = rng.randbytes(rng.randint(200, 5000))
        hdb.append("%s:%d:Bench.Hash.Sig%d-%d" % (hashlib.md5(blob).hexdigest(), len(blob), i, i + 2))
    write(os.path.join(folder, "bench.ndb"), "\n".join(ndb) + "\n", crlf=False)
    write(os.path.join(folder, "bench.hdb"), "\n".join(hdb) + "\n", crlf=False)
    return len(ndb) + len(hdb)


def zones(folder, info, rng):
    good_ips = ["192.0.2.25", "198.51.100.25"]
    lines = []
    for d in info["good_domains"]:
        label = d[: -len(".bench.test")]
        lines += ["%s MX 10 mail.%s" % (label, label), "mail.%s A %s" % (label, rng.choice(good_ips)),
                  '%s TXT "v=spf1 ip4:192.0.2.0/24 ip4:198.51.100.0/24 -all"' % label]
    for d in info["spam_domains"]:
        label = d[: -len(".bench.test")]
        # no MX and no address: envfrom fires; the policy names the good networks only
        lines += ['%s TXT "v=spf1 ip4:192.0.2.0/24 -all"' % label]
    files = {"bench.test": "\n".join(lines)}
    spam = info["spam_net"].split(".")
    listed = ["%d.%s.%s.%s A 127.0.0.2" % (i, spam[2], spam[1], spam[0]) for i in range(1, 255) if i % 3]
    listed += ['%d.%s.%s.%s TXT "Listed by the bench list"' % (i, spam[2], spam[1], spam[0])
               for i in range(1, 255) if i % 3]
    files["ipbl.bench.test"] = "\n".join(listed)
    files["rhsbl.bench.test"] = "\n".join("%s A 127.0.0.2" % d for d in info["spam_domains"][::2])
    files["mfbl.bench.test"] = "\n".join("*.%s A 127.0.0.2" % d for d in info["spam_domains"][1::3])
    for net in info["good_nets"]:
        a, b, c = net.split(".")
        files["%s.%s.%s.in-addr.arpa" % (c, b, a)] = "\n".join(
            "%d PTR mail%d.isp.bench.test." % (i, i) for i in range(1, 255))
    for name, records in files.items():
        text = ("$ORIGIN %s.\n$TTL 300\n@ SOA ns1.%s. hostmaster.%s. 1 3600 900 604800 300\n@ NS ns1.%s.\n%s\n"
                % (name, name, name, name, records))
        write(os.path.join(folder, name + ".zone"), text, crlf=False)
    write(os.path.join(folder, "zones.txt"), "\n".join(files) + "\n", crlf=False)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    root, corpus, dns, zone_folder = sys.argv[1:]
    with open(os.path.join(corpus, "corpus.json")) as f:
        info = json.load(f)
    rng = random.Random(3131)
    product = os.path.join(root, "Program", "Mailvet")
    write(os.path.join(product, "global.CFG"), GLOBAL_CFG.format(dns=dns))
    write(os.path.join(product, "rules.txt"), RULES.format())
    write(os.path.join(product, "hamrules.txt"), HAM_RULES)
    # The stand-in engines' files, so that neither logs a failure per message.
    write(os.path.join(product, "scanners", "CommTouch", "127.0.0.1.rules"),
          "class 4 BUY NOW\nclass 4 cheap meds\nclass 3 unsubscribe here\nvirus 2 %s\n" % info["virus_marker"])
    write(os.path.join(product, "scanners", "SNF", "snf_engine.xml"),
          '<snf>\n  <rule match="Subject: URGENT" result="7"/>\n'
          '  <range first="203.0.113.0" last="203.0.113.255" result="3" reputation="0.2"/>\n</snf>\n')
    # Countries of the corpus's networks: 8-byte records, network, prefix length, code.
    with open(os.path.join(product, "all_list.dat"), "wb") as f:
        for net, code in ((info["good_nets"][0], b"US"), (info["good_nets"][1], b"DE"), (info["spam_net"], b"CN")):
            a, b, c = (int(x) for x in net.split("."))
            f.write(struct.pack("<IH2s", (a << 24) | (b << 16) | (c << 8), 24, code))
    domain = info["local_domain"]
    write(os.path.join(product, domain, "$default$.spamward"), DOMAIN_ACTIONS)
    write(os.path.join(product, domain, "alice.spamward"), USER_ACTIONS)
    write(os.path.join(product, "$default$.spamward"), GLOBAL_ACTIONS)
    write(os.path.join(product, "Virus.CFG"), VIRUS_CFG.format(root=root))
    signatures = virus_database(os.path.join(product, "scanners", "AVG", "db"), info["virus_marker"], rng)
    for user in info["local_users"]:
        os.makedirs(os.path.join(root, "MailServer", "Domains", domain, "Users", user), exist_ok=True)
    zones(zone_folder, info, rng)
    print("configuration written: %d virus signatures" % signatures)


if __name__ == "__main__":
    main()
