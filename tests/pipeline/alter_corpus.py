#!/usr/bin/python3
"""Messages for the data-file rewrite test, and the checks of the rewritten files.

  alter_corpus.py make DIR    writes DIR/original/NAME.eml and the four texts
                              (DIR/texts/subject, block, top, footer)
  alter_corpus.py check DIR   compares DIR/original/NAME.eml with
                              DIR/rewritten/NAME.eml through the email parser
                              and munpack; exit 1 with a list of faults
"""
import email
import os
import random
import shutil
import subprocess
import sys
from email import policy
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

TAG = "[SPAM] "
BLOCK = "X-Mailvet-Test: yes\r\nX-Mailvet-Weight: 12\r\n"
TOP = "BODYTOP-MARK\r\n"
FOOTER = "FOOTER-MARK\r\n"

rng = random.Random(11)


def blob(size):
    return bytes(rng.randrange(256) for _ in range(size))


def text_part(text, subtype="plain", encoding=None):
    """A text part; encoding None (7bit), "b64" or "qp" with charset utf-8."""
    if encoding is None:
        return MIMEText(text, subtype)
    part = EmailMessage()
    part.set_content(text, subtype=subtype, charset="utf-8",
                     cte="base64" if encoding == "b64" else "quoted-printable")
    del part["MIME-Version"]
    return part


def attachment(data, name, maintype="application", subtype="octet-stream"):
    if maintype == "image":
        part = MIMEImage(data, subtype)
    else:
        part = MIMEApplication(data, subtype)
    part.add_header("Content-Disposition", "attachment", filename=name)
    return part


def headers(msg, subject="Hello there"):
    msg["From"] = "sender@example.test"
    msg["To"] = "rcpt@example.test"
    if subject is not None:
        msg["Subject"] = subject
    return msg


PLAIN = "Hello world,\nthis is the text.\nA line with = and 100% in it.\n"
HTML = "<html><body><p>Hello <b>world</b></p></body></html>\n"


def case_plain():
    return headers(text_part(PLAIN)), {0: "both"}


def case_no_subject():
    return headers(text_part(PLAIN), subject=None), {0: "both"}


def case_tagged_subject():
    return headers(text_part(PLAIN), subject=TAG + "seen before"), {0: "both"}


def case_alternative():
    msg = MIMEMultipart("alternative")
    msg.attach(text_part(PLAIN))
    msg.attach(text_part(HTML, "html"))
    return headers(msg), {0: "both", 1: "both"}


def case_mixed_text_first():
    msg = MIMEMultipart("mixed")
    msg.attach(text_part(PLAIN))
    msg.attach(attachment(blob(3000), "report.pdf", subtype="pdf"))
    msg.attach(attachment(blob(500), "pic.png", "image", "png"))
    return headers(msg), {}


def case_mixed_with_alternative():
    msg = MIMEMultipart("mixed")
    alt = MIMEMultipart("alternative")
    alt.attach(text_part(PLAIN))
    alt.attach(text_part(HTML, "html"))
    msg.attach(alt)
    msg.attach(attachment(blob(4000), "data.bin"))
    notes = text_part("notes kept as they are\n")
    notes.add_header("Content-Disposition", "attachment", filename="notes.txt")
    msg.attach(notes)
    return headers(msg), {0: "both", 1: "both"}


def case_nested():
    inner = headers(text_part("the attached message\n"), subject="Inner subject")
    related = MIMEMultipart("related")
    related.attach(text_part(HTML, "html"))
    related.attach(attachment(blob(800), "logo.gif", "image", "gif"))
    alt = MIMEMultipart("alternative")
    alt.attach(text_part(PLAIN, encoding="qp"))
    alt.attach(related)
    msg = MIMEMultipart("mixed")
    msg.attach(alt)
    msg.attach(MIMEMessage(inner))
    msg.attach(attachment(blob(2500), "archive.zip", subtype="zip"))
    # Leaves in walk order: plain, html, gif, the inner message's text, zip.
    # The html part sits inside "related", so it gets the body-top text only.
    return headers(msg), {0: "both", 1: "top"}


def case_html_only():
    return headers(text_part(HTML, "html")), {0: "both"}


def case_base64_text():
    return headers(text_part("Grüße aus Köln\nzweite Zeile\n", encoding="b64")), {0: "both"}


def case_quoted_printable_text():
    long_line = "Sehr lange Zeile mit Umlauten äöü " * 6 + "\n"
    return headers(text_part("Café = 3 €\n" + long_line + "trailing blank \n", encoding="qp")), {0: "both"}


def case_alternative_encoded():
    msg = MIMEMultipart("alternative")
    msg.attach(text_part("Grüße\n", encoding="b64"))
    msg.attach(text_part("<p>Grüße</p>\n", "html", encoding="qp"))
    return headers(msg), {0: "both", 1: "both"}


def case_deep_nesting():
    leaf = attachment(blob(1200), "deep.bin")
    node = leaf
    for _ in range(55):
        wrapper = MIMEMultipart("mixed")
        wrapper.attach(node)
        node = wrapper
    msg = MIMEMultipart("mixed")
    msg.attach(text_part(PLAIN))
    msg.attach(node)
    return headers(msg), {}


RAW_CASES = {
    # Headers only: no blank line, no body.
    "no_blank_line": b"From: sender@example.test\r\nTo: rcpt@example.test\r\nSubject: Headers only\r\n",
    "no_content_type": b"From: sender@example.test\r\nSubject: No type\r\n\r\nJust a body.\r\n",
    # The boundary of the header never appears in the body.
    "missing_boundary": (b"From: sender@example.test\r\nSubject: Broken\r\n"
                         b"Content-Type: multipart/mixed; boundary=\"NEVER-THERE\"\r\n\r\n"
                         b"--other\r\nContent-Type: text/plain\r\n\r\nkept as it is\r\n--other--\r\n"),
}
RAW_EXPECT = {"no_blank_line": {}, "no_content_type": {}, "missing_boundary": {}}

CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def make(folder):
    os.makedirs(os.path.join(folder, "original"), exist_ok=True)
    os.makedirs(os.path.join(folder, "texts"), exist_ok=True)
    for name, value in (("subject", TAG), ("block", BLOCK), ("top", TOP), ("footer", FOOTER)):
        with open(os.path.join(folder, "texts", name), "wb") as f:
            f.write(value.encode())
    for name, fn in CASES.items():
        msg, _ = fn()
        with open(os.path.join(folder, "original", name + ".eml"), "wb") as f:
            f.write(msg.as_bytes(policy=policy.SMTP))
    for name, data in RAW_CASES.items():
        with open(os.path.join(folder, "original", name + ".eml"), "wb") as f:
            f.write(data)


def expectations(name):
    if name in RAW_EXPECT:
        return RAW_EXPECT[name]
    return CASES[name]()[1]


def norm(data):
    return data.replace(b"\r\n", b"\n")


def forms(content_type):
    top, foot = TOP.encode(), FOOTER.encode()
    if content_type == "text/html":
        return (b"<html><body><br>" + top + b"<br><br></body></html>\r\n",
                b"<html><body><br>---<br>" + foot + b"<br><br></body></html>\r\n")
    return top, b"\r\n\r\n---\r\n" + foot


def leaves(msg):
    return [p for p in msg.walk() if not p.is_multipart()]


def header_section(data):
    end = data.find(b"\r\n\r\n")
    return data if end < 0 else data[:end + 2]


def check_texts(name, index, kind, old, new, faults):
    ctype = new.get_content_type()
    before = old.get_payload(decode=True) or b""
    after = new.get_payload(decode=True) or b""
    if kind == "none":
        if norm(after) != norm(before):
            faults.append(f"{name}: part {index} ({ctype}) changed")
        return
    top, foot = forms(ctype)
    rest = norm(after)
    if not rest.startswith(norm(top)):
        faults.append(f"{name}: part {index} ({ctype}) does not start with the body-top text: {after[:80]!r}")
        return
    rest = rest[len(norm(top)):]
    if kind == "both":
        end = norm(foot).rstrip(b"\n")
        if not rest.rstrip(b"\n").endswith(end):
            faults.append(f"{name}: part {index} ({ctype}) does not end with the footer: {after[-80:]!r}")
            return
        rest = rest.rstrip(b"\n")[:-len(end)]
    if rest.rstrip(b"\n") != norm(before).rstrip(b"\n"):
        faults.append(f"{name}: part {index} ({ctype}) lost its own text: {rest[:120]!r} vs {before[:120]!r}")


def munpack(path, folder):
    os.makedirs(folder)
    run = subprocess.run(["munpack", "-q", "-C", folder, path], capture_output=True)
    if run.returncode != 0:
        raise RuntimeError(f"munpack failed on {path}: {run.stderr!r}")
    found = {}
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".desc") or entry == "tempdesc.txt":
            continue  # munpack's notes of the text beside an attachment
        with open(os.path.join(folder, entry), "rb") as f:
            found[entry] = f.read()
    return found


def check_case(folder, name, faults, scratch):
    with open(os.path.join(folder, "original", name + ".eml"), "rb") as f:
        old_bytes = f.read()
    with open(os.path.join(folder, "rewritten", name + ".eml"), "rb") as f:
        new_bytes = f.read()
    old = email.message_from_bytes(old_bytes)
    new = email.message_from_bytes(new_bytes)
    expect = expectations(name)

    # Still parses as the same tree, with no new defects.
    old_types = [p.get_content_type() for p in old.walk()]
    new_types = [p.get_content_type() for p in new.walk()]
    if old_types != new_types:
        faults.append(f"{name}: parts differ: {old_types} -> {new_types}")
        return
    old_defects = [len(p.defects) for p in old.walk()]
    new_defects = [len(p.defects) for p in new.walk()]
    if old_defects != new_defects:
        faults.append(f"{name}: defects {old_defects} -> {new_defects}: {[p.defects for p in new.walk()]}")

    # Subject tag once, header block once, both in the top-level header section.
    head = header_section(new_bytes)
    if new_bytes.count(TAG.strip().encode()) != 1 or head.count(TAG.strip().encode()) != 1:
        faults.append(f"{name}: the subject tag is not there exactly once")
    subject = old["Subject"]
    if subject is None:
        wanted = TAG.strip()
    elif subject.startswith(TAG):
        wanted = subject
    else:
        wanted = TAG + subject
    if (new["Subject"] or "").strip() != wanted.strip():
        faults.append(f"{name}: subject {new['Subject']!r}, wanted {wanted!r}")
    for line in BLOCK.strip().split("\r\n"):
        if new_bytes.count(line.encode()) != 1 or head.count(line.encode()) != 1:
            faults.append(f"{name}: header line {line!r} is not in the top header section exactly once")
    key, value = BLOCK.split("\r\n")[0].split(": ")
    if new[key] != value:
        faults.append(f"{name}: the parser does not see {key}")
    for header in ("From", "To"):
        if old[header] != new[header]:
            faults.append(f"{name}: header {header} changed")

    # Texts where they belong, everything else as it was.
    for index, (o, n) in enumerate(zip(leaves(old), leaves(new))):
        check_texts(name, index, expect.get(index, "none"), o, n, faults)
    if name == "nested":
        inner = [p for p in new.walk() if p.get_content_type() == "message/rfc822"][0].get_payload(0)
        if inner["Subject"] != "Inner subject" or inner["X-Mailvet-Test"] is not None:
            faults.append(f"{name}: the attached message's headers changed")
    if name == "missing_boundary":
        body = old_bytes[old_bytes.find(b"\r\n\r\n") + 4:]
        if not new_bytes.endswith(b"\r\n\r\n" + body):
            faults.append(f"{name}: the body is not kept as it was")

    # Attachments byte for byte as a reference decoder sees them.
    before = munpack(os.path.join(folder, "original", name + ".eml"), os.path.join(scratch, name, "old"))
    after = munpack(os.path.join(folder, "rewritten", name + ".eml"), os.path.join(scratch, name, "new"))
    if before != after:
        faults.append(f"{name}: munpack gives {sorted(after)} instead of {sorted(before)}, or other bytes")
    attached = sum(1 for p in old.walk() if p.get_filename())
    if len(before) < attached:
        faults.append(f"{name}: munpack found {len(before)} of {attached} attachments")
    return len(before)


def check(folder):
    if shutil.which("munpack") is None:
        print("munpack is missing (Debian package mpack)")
        return 1
    scratch = os.path.join(folder, "munpack")
    shutil.rmtree(scratch, ignore_errors=True)
    faults = []
    names = sorted(n[:-4] for n in os.listdir(os.path.join(folder, "original")))
    extracted = 0
    for name in names:
        extracted += check_case(folder, name, faults, scratch) or 0
    for fault in faults:
        print(fault)
    print(f"{len(names)} messages checked, {extracted} attachments compared, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("make", "check"):
        print(__doc__)
        sys.exit(2)
    if sys.argv[1] == "make":
        make(sys.argv[2])
        sys.exit(0)
    sys.exit(check(sys.argv[2]))
