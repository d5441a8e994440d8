/*
 * ParseMail writes an embedded Python script into the scratch folder, runs it on the mail file
 * through the shell and turns the printed "key=value" lines into a map. The script walks the parts
 * by recursion with a growing key prefix, so the nesting of the mail shows in the key names.
 * Bodies travel as hex, which keeps their line breaks and binary bytes from upsetting the line
 * format. A missing interpreter or a failed run ends up in the error text.
 */
#pragma once
// Parses a mail file with the system python's email package and reports
// what it found: addresses, subject, content type, header names, defects, the body and,
// for a multipart mail, each part ("part1.subject"; an attached
// message/rfc822 part as "part1.message.subject" and so on).
#include <cstdio>
#include <map>
#include <string>

#include "platform/fs.h"

struct ParsedMail {
    std::map<std::string, std::string> fields;
    std::string error;
    // An absent key reads as an empty string, the same as an empty value; search the map itself to
    // tell them apart.
    std::string operator[](const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

namespace parse_mail_detail {

// Parts count from 0. A multipart prints its part count and no body; an attached message prints
// just its type before the inner message follows.
inline const char* const kScript = R"PY(
import email, email.policy, sys
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
def addresses(m, name):
    value = m[name]
    return ','.join(a.addr_spec for a in value.addresses) if value is not None else ''
def body(m):
    payload = m.get_payload(decode=True)
    return (payload or b'').hex()
def show(prefix, m):
    print(prefix + 'from=' + addresses(m, 'From'))
    print(prefix + 'to=' + addresses(m, 'To'))
    print(prefix + 'subject=' + str(m['Subject'] or ''))
    print(prefix + 'type=' + m.get_content_type())
    print(prefix + 'headers=' + ','.join(m.keys()))
    print(prefix + 'defects=%d' % len(m.defects))
    if m.is_multipart():
        parts = m.get_payload()
        print(prefix + 'parts=%d' % len(parts))
        for i, part in enumerate(parts):
            if part.get_content_type() == 'message/rfc822':
                print(prefix + 'part%d.type=message/rfc822' % i)
                show(prefix + 'part%d.message.' % i, part.get_payload()[0])
            else:
                show(prefix + 'part%d.' % i, part)
    else:
        print(prefix + 'body=' + body(m))
show('', msg)
)PY";

// Two digits make one byte: "0d0a" becomes CR LF. A single digit left at the end is dropped.
inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace parse_mail_detail

// `scratch` is a folder for the script. Fields whose name ends in "body" come back decoded.
inline ParsedMail ParseMail(const std::string& path, const std::string& scratch) {
    ParsedMail parsed;
    const char* python = "/usr/bin/python3";
    if (!platform::Exists(python)) {
        parsed.error = "the system python3 (/usr/bin/python3) is missing";
        return parsed;
    }
    const std::string script = platform::JoinPath(scratch, "parse_mail.py");
    platform::WriteFile(script, parse_mail_detail::kScript);
    // Standard error joins the output, so a Python traceback reaches the error text below.
    const std::string command = std::string(python) + " '" + script + "' '" + path + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        parsed.error = "cannot run python3";
        return parsed;
    }
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // Parsing goes on after a failure, so the fields may hold what was printed before it.
    if (pclose(pipe) != 0) parsed.error = "python3 failed: " + out;
    std::size_t from = 0;
    while (from < out.size()) {
        std::size_t end = out.find('\n', from);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(from, end - from);
        // The first "=" splits the line, so the subject "a=b" stays whole.
        if (std::size_t eq = line.find('='); eq != std::string::npos) {
            const std::string key = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            if (key.size() >= 4 && key.compare(key.size() - 4, 4, "body") == 0)
                value = parse_mail_detail::FromHex(value);
            parsed.fields[key] = value;
        }
        from = end + 1;
    }
    return parsed;
}
