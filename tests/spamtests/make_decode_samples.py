# Writes messages and encoded Subjects made by the python email package, with
# what their decoding must give, into the folder named by the argument:
#   <name>.eml     a message (CR LF line ends)
#   <name>.base64  the bytes of its first base64 text part ("" when none)
#   <name>.plain   text that the copy without tags must hold
#   subjects.txt   lines "encoded TAB hex of the decoded bytes"
import base64
import os
import sys
from email import policy
from email.base64mime import header_encode as b_word
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.quoprimime import header_encode as q_word

out = sys.argv[1]


def write(name, message, base64_text, plain):
    with open(os.path.join(out, name + '.eml'), 'wb') as f:
        f.write(message.as_bytes(policy=policy.SMTP))
    with open(os.path.join(out, name + '.base64'), 'wb') as f:
        f.write(base64_text)
    with open(os.path.join(out, name + '.plain'), 'wb') as f:
        f.write(plain)


def headers(message):
    message['From'] = 'sender@sender.test'
    message['To'] = 'alice@example.test'
    message['Subject'] = 'sample'
    return message


first = 'Cheap pills, first part: caf\u00e9 \u00fcber alles.\n' * 3
second = '<p>Second <b>part</b></p>\n'
m = headers(MIMEMultipart())
m.attach(MIMEText(first, 'plain', 'utf-8'))
m.attach(MIMEText(second, 'html', 'utf-8'))
write('two_text_parts', m, first.encode('utf-8'), b'Cheap pills, first part:')

html = '<html><body><p>Buy <b>cheap</b> pills</p> <a href="x">now</a></body></html>\n'
m = headers(MIMEMultipart('alternative'))
m.attach(MIMEText(html, 'html', 'utf-8'))
write('html_part', m, html.encode('utf-8'), b'Buy cheap pills now')

m = headers(MIMEMultipart())
m.attach(MIMEText('plain words only\n', 'plain', 'us-ascii'))
m.attach(MIMEApplication(bytes(range(256)) * 4, 'octet-stream', Name='data.bin'))
write('binary_attachment', m, b'', b'plain words only')

text = ('A single part message body, long enough to need several base64 lines. ' * 4 + '\n').encode('utf-8')
m = headers(MIMEText(text.decode('utf-8'), 'plain', 'utf-8'))
write('single_part', m, text, b'A single part message body')

words = []
for charset in ('utf-8', 'gb2312', 'windows-1251', 'iso-8859-1', 'ISO-8859-2', 'UTF-8'):
    raw = {'utf-8': 'caf\u00e9 na\u00efve', 'UTF-8': 'gro\u00df', 'gb2312': '\u4f60\u597d',
           'windows-1251': '\u041f\u0440\u0438\u0432\u0435\u0442', 'iso-8859-1': 'd\u00e9j\u00e0 vu',
           'ISO-8859-2': '\u017elu\u0165ou\u010dk\u00fd'}[charset].encode(charset)
    words.append((b_word(raw, charset), raw))
    words.append((q_word(raw, charset), raw))
# Q with "_" for blanks, a word between plain text, and two words in a row.
words.append(('Re: ' + q_word(b'cheap pills', 'utf-8') + ' now', b'Re: cheap pills now'))
words.append((q_word(b'one', 'utf-8') + ' ' + b_word(b'two', 'utf-8'), b'one two'))
# Another charset: every "=?" is dropped, the rest stays.
other = b_word('\u0442\u0435\u0441\u0442'.encode('koi8-r'), 'koi8-r')
words.append((other, other.replace('=?', '').encode('ascii')))
with open(os.path.join(out, 'subjects.txt'), 'w') as f:
    for encoded, decoded in words:
        f.write(encoded + '\t' + decoded.hex() + '\n')
