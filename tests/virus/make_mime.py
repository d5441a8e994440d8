"""Writes a multipart message made with the email package, the payloads it
carries, and the payloads as the email package decodes them again.

usage: make_mime.py OUTDIR
"""
import email
import email.charset
import email.policy
import os
import random
import sys
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

out = sys.argv[1]
os.makedirs(os.path.join(out, "orig"), exist_ok=True)
os.makedirs(os.path.join(out, "py"), exist_ok=True)
rng = random.Random(20240307)

msg = MIMEMultipart()
msg["From"] = "sender@sender.test"
msg["To"] = "alice@example.test"
msg["Subject"] = "reference parts"
msg.attach(MIMEText("The body text.\n", "plain", "us-ascii"))

binaries = {"empty.bin": 0, "one.bin": 1, "two.bin": 2, "three.bin": 3, "line.bin": 57, "k.bin": 1000,
            "big.bin": 70000}
for name, size in binaries.items():
    data = bytes(rng.getrandbits(8) for _ in range(size))
    open(os.path.join(out, "orig", name), "wb").write(data)
    part = MIMEApplication(data, Name=name)
    part["Content-Disposition"] = 'attachment; filename="%s"' % name
    msg.attach(part)

qp = email.charset.Charset("utf-8")
qp.body_encoding = email.charset.QP
text = ("Caf\u00e9 = coffee; a long line " + "x" * 120 + " end\n"
        "trailing blanks   \n=3D is not decoded twice\n\u00fcber alles\n")
open(os.path.join(out, "orig", "notes.txt"), "wb").write(text.replace("\n", "\r\n").encode("utf-8"))
part = MIMEText(text, "plain", qp)
part["Content-Disposition"] = 'attachment; filename="notes.txt"'
msg.attach(part)

plain = "hello\nworld\n"
open(os.path.join(out, "orig", "plain.txt"), "wb").write(plain.replace("\n", "\r\n").encode())
part = MIMEText(plain, "plain", "us-ascii")
part["Content-Disposition"] = 'attachment; filename="plain.txt"'
msg.attach(part)

raw = msg.as_bytes(policy=email.policy.SMTP)
open(os.path.join(out, "python.eml"), "wb").write(raw)

parsed = email.message_from_bytes(raw, policy=email.policy.default)
for p in parsed.walk():
    name = p.get_filename()
    if name:
        open(os.path.join(out, "py", name), "wb").write(p.get_payload(decode=True))
