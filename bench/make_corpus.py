#!/usr/bin/env python3
"""Writes a benchmark corpus: message pairs (NAME.hdr envelope + NAME.eml data
file) of a mail server's mix, and corpus.json describing it for the other
bench scripts (sender domains, connecting addresses, the virus marker).

Usage: bench/make_corpus.py OUT_FOLDER [COUNT] [SEED]   (default 3000 messages)

Mix: plain text, HTML only, multipart/alternative, attachments in base64
(binary and text) and in zip archives; a quarter of the messages look like
spam (spam words, listed connecting address, sender domain without MX and
listed in the rhsbl zone, failing SPF); a few carry VIRUS_MARKER inside an
attachment (base64 or zipped), which the bench's virus database knows.
"""
import base64
import io
import json
import os
import random
import sys
import zipfile

# Everything the DNS zones, the virus database and the peer must agree on.
VIRUS_MARKER = "MAILVET-BENCH-VIRUS-MARKER-7f3a9c2e51d04b86"
LOCAL_DOMAIN = "example.test"
LOCAL_USERS = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]
# Sender domains live in the zone bench.test so that one nsd serves them all.
GOOD_DOMAINS = ["partner%d.bench.test" % i for i in range(1, 21)]
SPAM_DOMAINS = ["cheap-deals%d.bench.test" % i for i in range(1, 11)]
GOOD_NETS = ["192.0.2", "198.51.100"]
SPAM_NET = "203.0.113"

WORDS = ("the of and to in for is on that by this with you it not or be are from at as your all have new more an "
         "was we will home can us about if page my has search free but our one other do no information time they "
         "site he up may what which their news out use any there see only so his when contact here business who "
         "web also now help get view online first been would how were me services some these click its like "
         "service than find price date back top people had list name just over state year day into email two "
         "health world next used go work last most products music buy data make them should product system post "
         "her city add policy number such please available copyright support message after best software then "
         "jan good video well where info rights public books high school through each links she review years "
         "order very privacy book items company read group need many user said does set under general research "
         "university january mail full map reviews program life know games way days management part could great "
         "united hotel real item international center must store travel comments made development report off "
         "member details line terms before hotels did send right type because local those using results office "
         "education national car design take posted internet address community within states area want phone "
         "meeting agenda project schedule attached invoice quarter budget team review draft minutes").split()
SPAM_PHRASES = ["BUY NOW", "limited time offer", "100% FREE", "cheap meds", "Click here to claim your prize",
                "earn money fast", "no prescription needed", "risk free", "act now", "winner", "viagra",
                "lowest price guaranteed", "unsubscribe here", "make $5000 a week from home", "casino bonus"]
SPAM_SUBJECTS = ["You have WON a prize!!!", "Cheap meds online - 90% off", "Re: your account is suspended",
                 "LIMITED TIME OFFER for you", "Make money fast from home", "Casino bonus waiting $$$",
                 "Lowest price viagra", "URGENT: claim your reward now", "Hot singles in your area",
                 "Your invoice is overdue - act now"]
HAM_SUBJECTS = ["Meeting agenda for Thursday", "Re: quarterly budget draft", "Project schedule update",
                "Minutes of the team review", "Invoice %d attached", "Re: Re: travel plans",
                "Photos from the weekend", "Question about the report", "Lunch next week?",
                "Updated contract terms", "Newsletter: community news", "Your order has shipped"]


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def paragraphs(rng, count, spam):
    out = []
    for _ in range(count):
        text = words(rng, rng.randint(30, 90))
        if spam and rng.random() < 0.7:
            text += " " + rng.choice(SPAM_PHRASES) + " " + words(rng, rng.randint(5, 20))
        out.append(text)
    return out


def wrap(text, width=72):
    lines, line = [], ""
    for w in text.split():
        if line and len(line) + 1 + len(w) > width:
            lines.append(line)
            line = w
        else:
            line = (line + " " + w) if line else w
    if line:
        lines.append(line)
    return "\r\n".join(lines)


def plain_body(paras):
    return "\r\n\r\n".join(wrap(p) for p in paras) + "\r\n"


def html_body(rng, paras, spam):
    parts = ["<html><head><title>%s</title></head><body>" % words(rng, 3)]
    for p in paras:
        parts.append("<p>%s</p>" % p)
    if spam:
        parts.append('<p><a href="http://offers.%s/claim?id=%d">Click here</a></p>'
                     % (rng.choice(SPAM_DOMAINS), rng.randint(1, 99999)))
        parts.append('<img src="http://img.%s/pixel.gif" width=1 height=1>' % rng.choice(SPAM_DOMAINS))
    parts.append("</body></html>")
    return wrap(" ".join(parts), 76) + "\r\n"


def b64(data):
    text = base64.b64encode(data).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + "\r\n"


def binary_blob(rng, size, virus):
    data = bytearray(rng.randbytes(size))
    if virus:
        at = rng.randint(0, max(0, size - len(VIRUS_MARKER)))
        data[at:at + len(VIRUS_MARKER)] = VIRUS_MARKER.encode()
    return bytes(data)


def zip_of(rng, files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 1, 10, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def message(rng, index, kind, spam, virus):
    """One pair: (envelope, data, facts)."""
    name = "m%05d" % index
    if spam:
        domain = rng.choice(SPAM_DOMAINS)
        ip = "%s.%d" % (SPAM_NET, rng.randint(1, 254))
        helo = "%s.dynamic.%s" % (ip.replace(".", "-"), domain)
        subject = rng.choice(SPAM_SUBJECTS)
    else:
        domain = rng.choice(GOOD_DOMAINS)
        ip = "%s.%d" % (GOOD_NETS[index % 2], rng.randint(1, 254))
        helo = "mail." + domain
        subject = rng.choice(HAM_SUBJECTS)
        if "%d" in subject:
            subject = subject % rng.randint(1000, 9999)
    sender = "%s%d@%s" % (rng.choice(["info", "news", "john", "mary", "sales", "support"]), rng.randint(1, 99), domain)
    count = 1 if rng.random() < 0.8 else rng.randint(2, 4)
    rcpts = ["%s@%s" % (u, LOCAL_DOMAIN) for u in rng.sample(LOCAL_USERS, count)]
    date = "Wed, %02d Dec 2026 %02d:%02d:%02d +0000" % (rng.randint(1, 16), rng.randint(0, 23), rng.randint(0, 59),
                                                       rng.randint(0, 59))
    headers = [
        "Received: from %s [%s] by mx.%s with SMTP id %s; %s" % (helo, ip, LOCAL_DOMAIN, name, date),
        "Received: from workstation.%s ([10.1.%d.%d]) by mail.%s; %s" % (domain, rng.randint(0, 255),
                                                                       rng.randint(1, 254), domain, date),
        "From: %s <%s>" % (sender.split("@")[0].capitalize(), sender),
        "To: " + ", ".join("<%s>" % r for r in rcpts),
        "Subject: " + subject,
        "Date: " + date,
        "Message-ID: <%s.%d@%s>" % (name, rng.randint(10 ** 6, 10 ** 7), domain),
    ]
    if rng.random() < 0.3 and not spam:
        headers.append("In-Reply-To: <prev%d@%s>" % (rng.randint(1, 99999), LOCAL_DOMAIN))
    if rng.random() < 0.5:
        headers.append("X-Mailer: %s" % rng.choice(["Thunderbird 115.5", "Outlook 16.0", "Apple Mail (2.3731)",
                                                    "MailMate 1.14", "Bulk Mailer Pro 3.1"]))
    paras = paragraphs(rng, rng.randint(2, 8), spam)
    boundary = "==b%d_%d==" % (index, rng.randint(10 ** 5, 10 ** 6))

    if kind == "plain":
        headers += ["MIME-Version: 1.0", "Content-Type: text/plain; charset=us-ascii"]
        body = plain_body(paras)
    elif kind == "html":
        headers += ["MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8"]
        body = html_body(rng, paras, spam)
    elif kind == "alternative":
        headers += ["MIME-Version: 1.0", 'Content-Type: multipart/alternative; boundary="%s"' % boundary]
        body = ("This is a multi-part message in MIME format.\r\n\r\n--%s\r\n"
                "Content-Type: text/plain; charset=us-ascii\r\n\r\n%s\r\n--%s\r\n"
                "Content-Type: text/html; charset=utf-8\r\n\r\n%s\r\n"
                "--%s--\r\n" % (boundary, plain_body(paras), boundary, html_body(rng, paras, spam), boundary))
    else:  # "attachment" or "zip"
        if kind == "zip":
            inner = [("report-%d.txt" % index, plain_body(paragraphs(rng, 20, False)).encode()),
                     ("data-%d.bin" % index, binary_blob(rng, rng.randint(2000, 30000), virus))]
            payload, fname, ctype = zip_of(rng, inner), "files-%d.zip" % index, "application/zip"
        elif rng.random() < 0.5 or virus:
            size = rng.randint(5000, 60000) if rng.random() < 0.95 else rng.randint(150000, 400000)
            payload = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n" + binary_blob(rng, size, virus)
            fname, ctype = "document-%d.pdf" % index, "application/pdf"
        else:
            payload = ("\r\n".join("%d,%s,%d" % (i, words(rng, 3), rng.randint(1, 10 ** 6)) for i in range(300))).encode()
            fname, ctype = "table-%d.csv" % index, "text/csv"
        headers += ["MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="%s"' % boundary]
        body = ("This is a multi-part message in MIME format.\r\n\r\n--%s\r\n"
                "Content-Type: text/plain; charset=us-ascii\r\n\r\n%s\r\n--%s\r\n"
                'Content-Type: %s; name="%s"\r\nContent-Transfer-Encoding: base64\r\n'
                'Content-Disposition: attachment; filename="%s"\r\n\r\n%s\r\n--%s--\r\n'
                % (boundary, plain_body(paras[:2]), boundary, ctype, fname, fname, b64(payload), boundary))
    data = "\r\n".join(headers) + "\r\n\r\n" + body
    envelope = "Written\r\n%s\r\n%s\r\n" % (sender, ",".join(rcpts))
    facts = {"name": name, "from": sender, "rcpts": rcpts, "ip": ip, "helo": helo, "kind": kind, "spam": spam,
             "virus": virus}
    return envelope, data, facts


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 31
    rng = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    kinds = ["plain"] * 35 + ["html"] * 15 + ["alternative"] * 25 + ["attachment"] * 15 + ["zip"] * 10
    virus_every = max(1, count // 6)  # a few: about six per corpus
    messages = []
    total = 0
    for i in range(count):
        virus = i % virus_every == virus_every // 2
        kind = rng.choice(["attachment", "zip"]) if virus else rng.choice(kinds)
        spam = rng.random() < 0.25
        envelope, data, facts = message(rng, i, kind, spam, virus)
        with open(os.path.join(out, facts["name"] + ".hdr"), "w", newline="") as f:
            f.write(envelope)
        with open(os.path.join(out, facts["name"] + ".eml"), "w", newline="") as f:
            f.write(data)
        facts["size"] = len(data)
        total += len(data)
        messages.append(facts)
    info = {
        "count": count, "seed": seed, "bytes": total, "virus_marker": VIRUS_MARKER, "local_domain": LOCAL_DOMAIN,
        "local_users": LOCAL_USERS, "good_domains": GOOD_DOMAINS, "spam_domains": SPAM_DOMAINS,
        "good_nets": GOOD_NETS, "spam_net": SPAM_NET, "messages": messages,
    }
    with open(os.path.join(out, "corpus.json"), "w") as f:
        json.dump(info, f, indent=0)
    kinds_count = {}
    for m in messages:
        kinds_count[m["kind"]] = kinds_count.get(m["kind"], 0) + 1
    print("%d messages, %.1f MB, %d spam-like, %d with the virus marker, %s" % (
        count, total / 1e6, sum(m["spam"] for m in messages), sum(m["virus"] for m in messages),
        ", ".join("%s %d" % kv for kv in sorted(kinds_count.items()))))


if __name__ == "__main__":
    main()
