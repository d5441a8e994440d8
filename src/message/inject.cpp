/*
 * Turns a finished body file into an envelope and data file pair and has it moved into the mail
 * server's spool. InjectMessage checks addresses, spool folder and file name before it writes,
 * builds both files beside the body under the same stem, and only then moves them together. Each
 * way out deletes the body, so a caller cannot use it again after a refusal.
 */
#include "message/inject.h"

#include "base/format.h"
#include "base/time_names.h"
#include "message/envelope.h"
#include "message/mailserver.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "spool/spool_moves.h"

namespace {

// A header value stays on its line.
std::string OneLine(std::string_view text) {
    std::string out(text);
    // Characters are replaced one for one: a CR LF inside a subject becomes two blanks, so the
    // text after it cannot start a header of its own.
    for (char& ch : out)
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    return out;
}

std::string BracketedList(std::string_view list) {
    std::string out;
    for (std::string_view address : SplitAt(list, ',')) {
        if (!out.empty()) out += ", ";
        out += "<" + std::string(address) + ">";
    }
    return out;
}

void DeleteIfThere(const std::string& path) {
    // The test lets one cleanup sequence serve failures at different stages, when some of the
    // files were never written.
    if (platform::Exists(path)) platform::DeleteFile(path);
}

}  // namespace

std::string BuildMessageIdHeader(std::string_view text) {
    platform::LocalTime t = platform::NowUtc();
    // With text "1700000000" at 22:13:20 on 14 November 2023 the id is
    // 20231114170000000022132020@localhost; the last "20" is a literal. The view's length is
    // passed along because its data need not end in a null.
    return Format("Message-Id: <%04d%02d%02d%.*s%02d%02d%02d20@%s>", t.year, t.month, t.day,
                  static_cast<int>(text.size()), text.data(), t.hour, t.minute, t.second, "localhost");
}

std::string BuildDateHeader() {
    platform::LocalTime t = platform::NowUtc();
    // The fixed "+0000" is right only because the time is taken in UTC.
    return Format("Date: %s, %d %s %d %02d:%02d:%02d %s", WeekdayName(t.weekday), t.day,
                  MonthName(t.month), t.year, t.hour, t.minute, t.second, "+0000");
}

bool InjectMessage(std::string_view to, std::string_view from, std::string_view subject, const std::string& bodyPath,
                   LogKind kind) {
    const std::string body = platform::ToNativePath(bodyPath);
    const std::string name = platform::BaseName(body);
    const std::string toText(to), fromText(from);

    // Text from a message may stand in these lists: one bad address and
    // nothing is sent, so no envelope line or recipient can be added.
    if (!IsEnvelopeAddress(from) || !IsEnvelopeAddressList(to)) {
        LogMessage(kind, LOG_ERROR, "ERROR: Not sending generated E-mail %s: bad address in From [%s] or To [%s]",
                   name.c_str(), fromText.c_str(), toText.c_str());
        DeleteIfThere(body);
        return false;
    }
    const std::string spool = MailServer().SpoolDirectory.Get();
    // The cuts below remove four characters by count, so the name has to end in .eml, in either
    // case, with at least one character before it.
    if (spool.empty() || !EndsWithNoCase(name, ".eml") || name.size() <= 4 || !IsSafePathComponent(name)) {
        LogMessage(kind, LOG_ERROR, "ERROR: Not sending generated E-mail %s: no spool folder or bad file name",
                   body.c_str());
        DeleteIfThere(body);
        return false;
    }
    // For n1.eml the work files are n1.hdr and n1.xxx; in the spool they become n1.hdr and n1.eml.
    const std::string stem = body.substr(0, body.size() - 4);
    const std::string workEnvelope = stem + ".hdr";
    const std::string tempData = stem + ".xxx";
    const std::string spoolData = platform::JoinPath(spool, name);
    const std::string spoolEnvelope = platform::JoinPath(spool, name.substr(0, name.size() - 4) + ".hdr");

    auto bodyText = platform::ReadFile(body, platform::Links::kNoFollow);
    // Stays 0 when the body could not be read, so that failure is logged as [0].
    int code = 0;
    bool ok = bodyText.has_value();
    if (ok) {
        ok = platform::WriteFileSynced(workEnvelope, "Written\r\n" + fromText + "\r\n" + toText + "\r\n", &code);
    }
    if (ok) {
        std::string message = BuildMessageIdHeader(Format("%lld", static_cast<long long>(platform::UnixSeconds())));
        message += "\r\n" + BuildDateHeader() + "\r\n";
        message += "From: <" + fromText + ">\r\n";
        message += "To: " + BracketedList(to) + "\r\n";
        // The second CR LF is the empty line that ends the headers; the body follows unchanged.
        message += "Subject: " + OneLine(subject) + "\r\n\r\n";
        message += *bodyText;
        ok = platform::WriteFileSynced(tempData, message, &code);
    }
    if (!ok) {
        LogMessage(kind, LOG_ERROR, "ERROR: Could not write generated E-mail %s [%d]", body.c_str(), code);
        DeleteIfThere(body);
        DeleteIfThere(workEnvelope);
        DeleteIfThere(tempData);
        return false;
    }

    // The body's text is already in the .xxx file by now.
    DeleteIfThere(body);
    // The data file reaches the spool before its envelope.
    const spool::PairMoveResult moved = spool::MoveForMailServer({workEnvelope, tempData}, {spoolEnvelope, spoolData});
    ok = moved.ok;
    code = moved.err;
    // A data file without its envelope would lie in the spool for good.
    if (moved.split) platform::DeleteFile(spoolData);
    if (!ok) LogMessage(kind, LOG_ERROR, "ERROR: Could not move generated E-mail %s into the spool [%d]", name.c_str(), code);
    // Clears what a failed move left in the work folder.
    DeleteIfThere(workEnvelope);
    DeleteIfThere(tempData);
    return ok;
}
