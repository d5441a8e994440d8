#include "spool/pair_journal.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "spool/spool_moves.h"

namespace spool {

namespace {

std::atomic<NoteSink> g_noteSink{nullptr};

__attribute__((format(printf, 3, 4))) void Note(NoteLog log, NoteLevel level, const char* format, ...) {
    const NoteSink sink = g_noteSink.load();
    if (!sink) return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    sink(log, level, text);
}

std::string OriginalOf(const std::string& path) { return path + kOriginalSuffix; }

std::string MoveNoteOf(const platform::PairFiles& pair) { return pair.data + kMoveNoteSuffix; }

bool HasExtension(const std::string& name, const char* ext) { return EndsWithNoCase(name, ext); }

std::string Stem(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// One base name of a folder, with whichever of its two files are there.
struct Half {
    std::string data;      // file name, empty when missing
    std::string envelope;  // file name, empty when missing
};

// The message files of a folder, by lower-case stem.
std::map<std::string, Half> PairsIn(const std::string& folder) {
    std::map<std::string, Half> pairs;
    for (const std::string& name : platform::ListFiles(folder, "*")) {
        if (HasExtension(name, ".eml"))
            pairs[ToLowerAscii(Stem(name))].data = name;
        else if (HasExtension(name, ".hdr"))
            pairs[ToLowerAscii(Stem(name))].envelope = name;
    }
    return pairs;
}

// The name of an existing file `stem` + `ext` in `folder` (any case), or empty.
std::string FindFile(const std::string& folder, const std::string& stem, const char* ext) {
    std::string path = platform::Resolve(platform::JoinPath(folder, stem + ext));
    return platform::Exists(path) ? platform::BaseName(path) : std::string();
}

bool MoveLogged(const std::string& from, const std::string& to, const char* why) {
    int err = 0;
    if (MoveFileRetrying(from, to, kClaimRetry, {}, &err)) {
        Note(kServiceNote, kNoteWarning, "Recovery: moved %s to %s (%s)", from.c_str(), to.c_str(), why);
        return true;
    }
    Note(kServiceNote, kNoteError, "Recovery: cannot move %s to %s (%s): %s", from.c_str(), to.c_str(), why,
               Reason(err).c_str());
    return false;
}

void DeleteLogged(const std::string& path, const char* why) {
    int err = 0;
    bool ok = platform::KindOf(path) == platform::FileKind::kDir ? platform::RemoveTree(path)
                                                                  : platform::DeleteFile(path, &err);
    if (ok)
        Note(kServiceNote, kNoteWarning, "Recovery: removed %s (%s)", path.c_str(), why);
    else
        Note(kServiceNote, kNoteError, "Recovery: cannot remove %s (%s): %s", path.c_str(), why, Reason(err).c_str());
}

void ToError(const SpoolFolders& f, const std::string& path, const char* why) {
    if (!EnsureOwnFolder(f.error)) return;
    // A file of the error folder never replaces another: a taken name gets a number.
    const FileMoveResult r = FileToError(path, f.error, kClaimRetry);
    if (r.ok)
        Note(kServiceNote, kNoteWarning, "Recovery: moved %s to %s (%s)", path.c_str(), r.to.c_str(), why);
    else
        Note(kServiceNote, kNoteError, "Recovery: cannot move %s to %s (%s): %s", path.c_str(), r.to.c_str(), why,
                       Reason(r.err).c_str());
}

// Puts the originals back over whatever the interrupted run made of the files.
void RestoreOriginals(const std::string& folder, const Half& h) {
    for (const std::string* name : {&h.data, &h.envelope}) {
        if (name->empty()) continue;
        std::string current = platform::JoinPath(folder, *name);
        std::string original = OriginalOf(current);
        if (!platform::IsRegularFile(original)) continue;
        int err = 0;
        if (platform::ReplaceFile(original, current, &err))
            Note(kServiceNote, kNoteWarning, "Recovery: %s put back as it arrived", current.c_str());
        else
            Note(kServiceNote, kNoteError, "Recovery: cannot put back the original of %s: %s", current.c_str(),
                       Reason(err).c_str());
    }
}

// The folders a hold can go to that start-up knows without any
// configuration, by the kind a move note names them with. A note lies in
// work, where others may write: it never holds a path, only one of these
// kinds, a folder below it and the two file names.
struct HoldBase {
    const char* kind;
    std::string folder;
};

std::vector<HoldBase> HoldBases(const SpoolFolders& f) {
    return {{kSpamKind, SpamHoldBaseOf(f.root)},
            {kCharsetKind, CharsetFolderOf(f.root)},
            {kConfirmKind, ConfirmFolderOf(f.root)},
            {kErrorKind, f.error}};
}

// Names of a note: one path component each, nothing that climbs or hides.

// The folder part of `path` below `base` ("" for base itself), when it lies there.
std::optional<std::string> BelowBase(const std::string& base, const std::string& folder) {
    std::string b = platform::ToNativePath(base), p = platform::ToNativePath(folder);
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (b.empty()) return std::nullopt;
    if (EqualsNoCase(p, b)) return std::string();
    if (p.size() <= b.size() + 1 || p[b.size()] != '/' || !EqualsNoCase(p.substr(0, b.size()), b))
        return std::nullopt;
    return p.substr(b.size() + 1);
}

bool IsNoteSubfolder(const std::string& sub) {
    if (sub.empty()) return true;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = sub.find('/', from);
        if (!IsSafePathComponent(sub.substr(from, slash == std::string::npos ? std::string::npos : slash - from)))
            return false;
        if (slash == std::string::npos) return true;
        from = slash + 1;
    }
}

constexpr const char* kElsewhereKind = "elsewhere";

struct MoveNote {
    std::string kind;  // "hold" or "delete"
    // For a hold: the kind of folder ("spam", ...; "elsewhere" for a folder
    // start-up does not know), the folder below it and the held names.
    std::string base;
    std::string sub;
    std::string dataName;
    std::string envelopeName;
    // A hold elsewhere may also name its folder and which files were about
    // to move there: claims that recovery only acts on once the folder
    // proves them.
    std::string folder;
    std::optional<platform::FileIdentity> dataId;
    std::optional<platform::FileIdentity> envelopeId;
};

// The note's text for a hold of `from` to `to`.
std::string HoldNoteText(const SpoolFolders& f, const platform::PairFiles& from, const platform::PairFiles& to) {
    const std::string folder = platform::DirName(to.data);
    const std::string data = platform::BaseName(to.data), envelope = platform::BaseName(to.envelope);
    const bool plain = EqualsNoCase(platform::ToNativePath(platform::DirName(to.envelope)),
                                    platform::ToNativePath(folder)) &&
                       IsSafePathComponent(data) && IsSafePathComponent(envelope);
    if (plain && !f.root.empty()) {
        for (const HoldBase& b : HoldBases(f)) {
            auto sub = BelowBase(b.folder, folder);
            if (!sub || !IsNoteSubfolder(*sub)) continue;
            return Format("hold\n%s\n%s\n%s\n%s\n", b.kind, sub->c_str(), data.c_str(), envelope.c_str());
        }
    }
    const auto dataId = platform::RegularFileIdentity(from.data);
    const auto envelopeId = platform::RegularFileIdentity(from.envelope);
    if (!plain || !dataId || !envelopeId || !platform::IsAbsolutePath(folder) ||
        folder.find_first_of("\r\n") != std::string::npos)
        return Format("hold\n%s\n", kElsewhereKind);
    return Format("hold\n%s\n%s\n%s\n%s\n%llu %llu\n%llu %llu\n", kElsewhereKind, folder.c_str(), data.c_str(),
                  envelope.c_str(), static_cast<unsigned long long>(dataId->device),
                  static_cast<unsigned long long>(dataId->file), static_cast<unsigned long long>(envelopeId->device),
                  static_cast<unsigned long long>(envelopeId->file));
}

bool IsElsewhereNote(const std::string& text) { return text.starts_with(Format("hold\n%s\n", kElsewhereKind)); }

std::optional<platform::FileIdentity> ParseIdentity(const std::string& line) {
    platform::FileIdentity id;
    const char* end = line.data() + line.size();
    auto r = std::from_chars(line.data(), end, id.device);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, id.file);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return id;
}

std::optional<MoveNote> ReadMoveNote(const std::string& path) {
    auto text = platform::ReadFile(path, platform::Links::kNoFollow);
    if (!text) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text->size()) {
        std::size_t lf = text->find('\n', from);
        if (lf == std::string::npos) lf = text->size();
        lines.push_back(text->substr(from, lf - from));
        from = lf + 1;
    }
    if (lines.empty()) return std::nullopt;
    MoveNote note;
    note.kind = lines[0];
    if (note.kind == "delete" && lines.size() == 1) return note;
    if (note.kind != "hold" || lines.size() < 2) return std::nullopt;
    note.base = lines[1];
    if (note.base == kElsewhereKind) {
        if (lines.size() == 2) return note;
        if (lines.size() != 7) return std::nullopt;
        note.folder = lines[2];
        note.dataName = lines[3];
        note.envelopeName = lines[4];
        note.dataId = ParseIdentity(lines[5]);
        note.envelopeId = ParseIdentity(lines[6]);
        if (!note.dataId || !note.envelopeId) return std::nullopt;
        return note;
    }
    if (lines.size() != 5) return std::nullopt;
    note.sub = lines[2];
    note.dataName = lines[3];
    note.envelopeName = lines[4];
    return note;
}

// The folder a hold note names, resolved against the spool start-up knows:
// nothing unless it is one of the known kinds with plain names.
std::optional<std::string> HeldFolderOf(const SpoolFolders& f, const MoveNote& note) {
    if (note.base == kElsewhereKind) return std::nullopt;
    if (!IsNoteSubfolder(note.sub) || !IsSafePathComponent(note.dataName) || !IsSafePathComponent(note.envelopeName))
        return std::nullopt;
    for (const HoldBase& b : HoldBases(f))
        if (note.base == b.kind) return note.sub.empty() ? b.folder : platform::JoinPath(b.folder, note.sub);
    return std::nullopt;
}

bool SameContent(const std::string& a, const std::string& b) {
    auto x = platform::ReadFile(a, platform::Links::kNoFollow);
    auto y = platform::ReadFile(b, platform::Links::kNoFollow);
    return x && y && *x == *y;
}

// Puts a pair of work back into proc as it arrived (from its originals), for
// the dispatcher to take again. False when it stays in work (logged, the
// lines starting with `who`).
bool PutBackInProc(const std::string& proc, const platform::PairFiles& here, const char* who) {
    for (const std::string* path : {&here.data, &here.envelope}) {
        const std::string original = OriginalOf(*path);
        if (!platform::IsRegularFile(original)) continue;
        int err = 0;
        // A file never rewritten is its own original: a rename of one name
        // of a file onto another leaves both, so the second name just goes.
        const auto current = platform::RegularFileIdentity(*path);
        const bool ok = current && current == platform::RegularFileIdentity(original)
                            ? platform::DeleteFile(original, &err)
                        : platform::Exists(*path) ? platform::ReplaceFile(original, *path, &err)
                                                  : platform::MoveFile(original, *path, &err);
        if (!ok) {
            Note(kServiceNote, kNoteError, "%sCannot put back the original of %s: %s", who, path->c_str(),
                           Reason(err).c_str());
            return false;
        }
    }
    const platform::PairFiles to{platform::JoinPath(proc, platform::BaseName(here.envelope)),
                                 platform::JoinPath(proc, platform::BaseName(here.data))};
    const platform::PairMoveResult r = MoveWithinFilter(here, to, kClaimRetry);
    if (!r.ok) {
        Note(kServiceNote, kNoteError, "%sCannot move %s to %s: %s", who, r.failedFrom.c_str(), r.failedTo.c_str(),
                       Reason(r.err).c_str());
        return false;
    }
    Note(kServiceNote, kNoteWarning, "%s%s put back in %s as it arrived", who, here.data.c_str(), proc.c_str());
    return true;
}

// Finishes the hold a note announced: what is still in work follows what
// already reached the held folder. False when something stays in work.
bool FinishHold(const SpoolFolders& f, const platform::PairFiles& here, const std::string& folder,
                const MoveNote& note) {
    bool done = true;
    const platform::PairFiles to{platform::JoinPath(folder, note.envelopeName),
                                 platform::JoinPath(folder, note.dataName)};
    for (auto [from, target] : {std::pair{here.data, to.data}, std::pair{here.envelope, to.envelope}}) {
        if (!platform::Exists(from)) continue;
        // Anything but the pair's own file is left to the steps that follow.
        if (!platform::IsRegularFile(from)) {
            done = false;
            continue;
        }
        // A copy to another file system that was whole before the kill.
        if (platform::IsRegularFile(target) && SameContent(from, target)) {
            DeleteLogged(from, "already held");
            continue;
        }
        if (!MoveLogged(from, target, "finishing a hold")) {
            ToError(f, from, "hold target taken");
            done = done && !platform::Exists(from);
        }
    }
    return done;
}

// A hold to a folder outside the spool. Others may write notes, so recovery
// never moves anything there on a note's word; it only concludes what the
// filter's own moves prove. Nothing of the pair left in work: the pair left
// by the hold's own moves, which leave no half behind but at a kill between
// them, so the hold is done (as it would be without a note: the originals
// go). One half left in work: it follows the other only when the named
// folder holds that other as this process's own regular file with the
// identity noted before the moves, which no other account can make or link
// there, and the half here is the file that was about to move. True when
// the hold is finished; else nothing was touched.
bool ConcludeHoldElsewhere(const platform::PairFiles& here, const MoveNote& note, const std::string& notePath) {
    const bool dataHere = platform::Exists(here.data), envelopeHere = platform::Exists(here.envelope);
    if (!dataHere && !envelopeHere) {
        Note(kServiceNote, kNoteWarning, "Recovery: the pair of the move note %s has left work: its hold is finished",
             notePath.c_str());
        return true;
    }
    if (dataHere && envelopeHere) return false;
    if (!platform::IsAbsolutePath(note.folder) || !note.dataId || !note.envelopeId || !IsSafePathComponent(note.dataName) ||
        !IsSafePathComponent(note.envelopeName))
        return false;
    const platform::PairFiles held{platform::JoinPath(note.folder, note.envelopeName),
                                   platform::JoinPath(note.folder, note.dataName)};
    const std::string& from = dataHere ? here.data : here.envelope;
    const std::string& to = dataHere ? held.data : held.envelope;
    const std::string& other = dataHere ? held.envelope : held.data;
    const bool proven = platform::RegularFileIdentity(from) == (dataHere ? note.dataId : note.envelopeId) &&
                        platform::OwnRegularFileIdentity(other) == (dataHere ? note.envelopeId : note.dataId) &&
                        !platform::Exists(to);
    if (!proven) {
        Note(kServiceNote, kNoteWarning, "Recovery: %s is not shown to be the held partner of %s", other.c_str(),
             from.c_str());
        return false;
    }
    return MoveLogged(from, to, "finishing a hold");
}

// Finishes the moves and deletions that a note in work announced; a note
// that names no folder start-up knows puts its pair back in proc.
void FinishNotedMoves(const SpoolFolders& f) {
    for (const std::string& noteName : platform::ListFiles(f.work, std::string("*") + kMoveNoteSuffix)) {
        const std::string notePath = platform::JoinPath(f.work, noteName);
        const std::string dataName = noteName.substr(0, noteName.size() - std::string(kMoveNoteSuffix).size());
        platform::PairFiles here{platform::JoinPath(f.work, EnvelopeNameOf(dataName)),
                                 platform::JoinPath(f.work, dataName)};
        here.envelope = platform::Resolve(here.envelope);
        here.data = platform::Resolve(here.data);
        auto note = platform::IsRegularFile(notePath) ? ReadMoveNote(notePath) : std::nullopt;
        bool done = true;
        if (note && note->kind == "delete") {
            for (const std::string& path : {here.data, here.envelope})
                if (platform::Exists(path) && !platform::DeleteFile(path)) done = false;
            Note(kServiceNote, kNoteWarning, "Recovery: finished deleting %s", here.data.c_str());
        } else {
            std::optional<std::string> folder;
            if (note) folder = HeldFolderOf(f, *note);
            int err = folder ? platform::CheckDirsBeneath(f.root, *folder) : 0;
            if (folder && err == 0) {
                done = FinishHold(f, here, *folder, *note);
            } else {
                if (!note)
                    Note(kServiceNote, kNoteError, "Recovery: the move note %s is not one the filter writes", notePath.c_str());
                else if (!folder) {
                    Note(kServiceNote, kNoteWarning, "Recovery: the move note %s names no folder of the spool",
                                   notePath.c_str());
                    if (note->base == kElsewhereKind && ConcludeHoldElsewhere(here, *note, notePath)) {
                        DropOriginals(here);
                        platform::DeleteFile(notePath);
                        continue;
                    }
                } else
                    Note(kServiceNote, kNoteError, "Recovery: the hold folder %s of the move note %s cannot be used: %s",
                                   folder->c_str(), notePath.c_str(), Reason(err).c_str());
                // Whatever of the pair is still here goes back as it came.
                const bool anyHere = platform::IsRegularFile(here.data) || platform::IsRegularFile(here.envelope) ||
                                     platform::IsRegularFile(OriginalOf(here.data)) ||
                                     platform::IsRegularFile(OriginalOf(here.envelope));
                if (anyHere) done = PutBackInProc(f.proc, here, "Recovery: ");
            }
        }
        if (!done) continue;
        DropOriginals(here);
        platform::DeleteFile(notePath);
    }
}

bool IsGeneratedName(const std::string& name) {
    return name.size() > 1 && (name[0] == 'X') && std::isdigit(static_cast<unsigned char>(name[1]));
}

// Temp files of an interrupted run in work and the temporary logs.
void SweepLeftovers(const SpoolFolders& f) {
    for (const std::string& name : platform::ListFiles(f.work, "*")) {
        const std::string path = platform::JoinPath(f.work, name);
        if (EndsWithNoCase(name, ".em$")) {
            DeleteLogged(path, "rewrite of an interrupted run");
        } else if (EndsWithNoCase(name, ".vir")) {
            DeleteLogged(path, "scan folder of an interrupted run");
        } else if (EndsWithNoCase(name, kRoomProbeSuffix)) {
            DeleteLogged(path, "test for room of an interrupted run");
        } else if (platform::IsSpareName(name)) {
            DeleteLogged(path, "spare file of an interrupted run");
        } else if (name.find(".tmp") != std::string::npos &&
                   (name.find(".hdr.tmp") != std::string::npos || name.find(".eml.tmp") != std::string::npos)) {
            DeleteLogged(path, "temp file of an interrupted rewrite");
        }
    }
    // Generated mail: a data file already in the spool root gets its envelope;
    // anything else of it is removed, since the message it belongs to is
    // processed again.
    for (const std::string& name : platform::ListFiles(f.work, "X*")) {
        if (!IsGeneratedName(name)) continue;
        const bool envelope = EndsWithNoCase(name, ".hdr");
        if (!envelope && !EndsWithNoCase(name, ".eml") && !EndsWithNoCase(name, ".xxx")) continue;
        const std::string path = platform::JoinPath(f.work, name);
        const std::string stem = Stem(name);
        // A claimed message of such a name is recognised by its originals, or
        // by its partner in another of the filter's folders.
        if (platform::Exists(OriginalOf(path))) continue;
        bool partnerElsewhere = false;
        for (const std::string* other : {&f.proc, &f.review, &f.error})
            if (!FindFile(*other, stem, envelope ? ".eml" : ".hdr").empty()) partnerElsewhere = true;
        if (partnerElsewhere) continue;
        if (envelope && !FindFile(f.root, stem, ".eml").empty() && FindFile(f.root, stem, ".hdr").empty())
            MoveLogged(path, platform::JoinPath(f.root, name), "finishing a generated mail");
        else
            DeleteLogged(path, "part of an unsent generated mail");
    }
    // What the built-in engine was unpacking when the run ended.
    const std::string engineTemp = EngineTempFolderIn(f.work);
    if (platform::KindOf(engineTemp) == platform::FileKind::kDir)
        for (const std::string& name : platform::ListFiles(engineTemp, "*"))
            DeleteLogged(platform::JoinPath(engineTemp, name), "engine temp file of an interrupted run");
    // Lines of a temporary log belong in the daily log: they are appended later.
    const std::string tempLogs = TempLogFolderIn(f.work);
    if (platform::KindOf(tempLogs) != platform::FileKind::kDir) return;
    for (const std::string& name : platform::ListFiles(tempLogs, "*.LOG")) {
        const std::string from = platform::JoinPath(tempLogs, name);
        const std::string stem = name.substr(0, name.size() - 4);
        std::string to = platform::JoinPath(tempLogs, stem + ".DONE");
        for (int n = 1; platform::Exists(to) && n < 1000; ++n)
            to = platform::JoinPath(tempLogs, Format("%s.%d.DONE", stem.c_str(), n));
        MoveLogged(from, to, "temporary log of an interrupted run");
    }
}

// Halves in `folder` whose partner lies in another folder join it; a
// hand-back that got its data file into the spool root is finished; halves
// whose partner is gone go to proc/error. Pairs whose files are both here
// are left to the caller.
void ReuniteHalves(const SpoolFolders& f, const std::string& folder) {
    for (auto& [stem, h] : PairsIn(folder)) {
        if (!h.data.empty() && !h.envelope.empty()) continue;
        const bool haveData = !h.data.empty();
        const std::string& name = haveData ? h.data : h.envelope;
        const std::string path = platform::JoinPath(folder, name);
        const std::string stemAsIs = Stem(name);
        const char* partnerExt = haveData ? ".hdr" : ".eml";

        if (platform::KindOf(path) != platform::FileKind::kRegular) {
            ToError(f, path, "not a regular file");
            continue;
        }
        // A hand-back interrupted between its two moves.
        if (folder == f.work && !haveData) {
            std::string handed = FindFile(f.root, "x" + stemAsIs, ".eml");
            if (!handed.empty() && FindFile(f.root, "x" + stemAsIs, ".hdr").empty()) {
                if (MoveLogged(path, platform::JoinPath(f.root, "x" + name), "finishing a hand-back"))
                    DropOriginals({path, platform::JoinPath(folder, stemAsIs + ".eml")});
                continue;
            }
        }
        bool joined = false;
        for (const std::string* other : {&f.proc, &f.review, &f.work, &f.error}) {
            if (*other == folder) continue;
            std::string partner = FindFile(*other, stemAsIs, partnerExt);
            if (partner.empty()) continue;
            std::string target = platform::JoinPath(*other, name);
            if (platform::Exists(target)) break;
            if (folder == f.work) RestoreOriginals(folder, h);
            if (MoveLogged(path, target, "joining its partner")) {
                joined = true;
                if (folder == f.work) {
                    platform::DeleteFile(OriginalOf(platform::JoinPath(folder, stemAsIs + ".eml")));
                    platform::DeleteFile(OriginalOf(platform::JoinPath(folder, stemAsIs + ".hdr")));
                }
            }
            break;
        }
        if (joined) continue;
        // The partner was rewritten away mid-run: its original makes the pair whole again.
        const std::string partnerHere = platform::JoinPath(folder, stemAsIs + partnerExt);
        if (folder == f.work && platform::IsRegularFile(OriginalOf(partnerHere))) {
            int err = 0;
            if (platform::MoveFile(OriginalOf(partnerHere), partnerHere, &err)) {
                Note(kServiceNote, kNoteWarning, "Recovery: %s put back from its original", partnerHere.c_str());
                continue;
            }
        }
        if (folder == f.proc) continue;  // the mail server may still be writing its partner
        ToError(f, path, "its partner is gone");
        if (folder == f.work) platform::DeleteFile(OriginalOf(path));
    }
}

// ".orig" names whose message has left work.
void DropOrphanOriginals(const SpoolFolders& f) {
    for (const std::string& name : platform::ListFiles(f.work, std::string("*") + kOriginalSuffix)) {
        const std::string current = name.substr(0, name.size() - std::string(kOriginalSuffix).size());
        if (platform::Exists(platform::JoinPath(f.work, current))) continue;
        platform::DeleteFile(platform::JoinPath(f.work, name));
    }
}

}  // namespace

std::string EnvelopeNameOf(const std::string& dataName) { return Stem(dataName) + ".hdr"; }

platform::PairFiles OriginalsOf(const platform::PairFiles& pair) {
    return {OriginalOf(pair.envelope), OriginalOf(pair.data)};
}

bool KeepOriginals(const platform::PairFiles& pair, const platform::PairFiles& originals, int* err) {
    for (auto [path, original] : {std::pair{&pair.envelope, &originals.envelope}, std::pair{&pair.data, &originals.data}}) {
        int code = 0;
        if (platform::LinkFile(*path, *original, &code)) continue;
        // Only a leftover or a planted name can hold it; it is removed, never followed.
        if (code == EEXIST && platform::DeleteFile(*original) && platform::LinkFile(*path, *original, &code)) continue;
        Note(kServiceNote, kNoteError, "Cannot keep the original of %s as %s: %s", path->c_str(), original->c_str(),
                   Reason(code).c_str());
        if (err) *err = code;
        return false;
    }
    return true;
}

void DropOriginals(const platform::PairFiles& pair, Originals what) {
    for (const std::string* path : {&pair.envelope, &pair.data}) {
        const std::string original = OriginalOf(*path);
        if (what == Originals::kKeepAsSpares && platform::KeepAsSpare(original)) continue;
        if (platform::Exists(original)) platform::DeleteFile(original);
    }
}

namespace {

bool WriteMoveNoteWithError(const std::string& spoolRoot, const platform::PairFiles& from,
                            const platform::PairFiles& to, int& err) {
    const std::string note = MoveNoteOf(from);
    const SpoolFolders f = SpoolFoldersOf(spoolRoot);
    const std::string text = HoldNoteText(f, from, to);
    // A held folder of the spool is used only when no part of it below the
    // spool is a link: a pair is never moved through one.
    if (!IsElsewhereNote(text)) {
        err = platform::CheckDirsBeneath(f.root, platform::DirName(to.data));
        if (err != 0) {
            Note(kMessageNote, kNoteError, "Cannot use the hold folder %s: %s", platform::DirName(to.data).c_str(),
                       Reason(err).c_str());
            return false;
        }
    }
    platform::DeleteFile(note);
    if (platform::WriteFileSynced(note, text, &err)) return true;
    Note(kMessageNote, kNoteWarning, "Cannot write the move note %s: %s", note.c_str(), Reason(err).c_str());
    return false;
}

}  // namespace

bool WriteMoveNote(const std::string& spoolRoot, const platform::PairFiles& from, const platform::PairFiles& to,
                   int* err) {
    int code = 0;
    const bool written = WriteMoveNoteWithError(spoolRoot, from, to, code);
    if (err) *err = code;
    return written;
}

void ClearMoveNote(const platform::PairFiles& from) { platform::DeleteFile(MoveNoteOf(from)); }

HoldResult Hold(const std::string& spoolRoot, const platform::PairFiles& from, const platform::PairFiles& to,
                RetryPolicy policy) {
    HoldResult r;
    // Without the note a kill between the two moves would leave the pair split
    // where start-up cannot join it (a hold folder): then nothing moves.
    if (!WriteMoveNoteWithError(spoolRoot, from, to, r.noteErr)) {
        r.noteFailed = true;
        r.note = MoveNoteOf(from);
        r.moved.failedMove = 1;
        r.moved.failedFrom = from.data;
        r.moved.failedTo = to.data;
        r.moved.err = r.noteErr != 0 ? r.noteErr : EIO;
        return r;
    }
    // One flush makes the note's name and the pair's rewrites durable before
    // anything leaves the folder.
    FlushPairFolder(from);
    r.moved = MoveForMailServer(from, to, policy);
    if (r.moved.ok) DropOriginals(from);
    // A split is for start-up to finish: the note stays.
    if (!r.moved.split) ClearMoveNote(from);
    return r;
}

bool WriteDeleteNote(const platform::PairFiles& pair) {
    const std::string note = MoveNoteOf(pair);
    platform::DeleteFile(note);
    return platform::WriteFileSynced(note, "delete\n");
}

void MoveWholePairs(const std::string& from, const std::string& to, bool restoreOriginals,
                    const std::function<PairTurn(const std::string& data)>& turn) {
    // Pairs are pulled from and put into the filter's own folders only, never through a link.
    if (platform::KindOf(from) != platform::FileKind::kDir || platform::KindOf(to) != platform::FileKind::kDir)
        return;
    if (platform::ListFiles(from, "*.eml").empty()) return;
    for (auto& [stem, h] : PairsIn(from)) {
        if (h.data.empty() || h.envelope.empty()) continue;
        const std::string data = platform::JoinPath(from, h.data);
        const PairTurn t = turn ? turn(data) : PairTurn::kMove;
        if (t == PairTurn::kSkip) continue;
        if (t == PairTurn::kStop) return;
        if (restoreOriginals) RestoreOriginals(from, h);
        platform::PairFiles src{platform::JoinPath(from, h.envelope), data};
        platform::PairFiles dst{platform::JoinPath(to, h.envelope), platform::JoinPath(to, h.data)};
        platform::PairMoveResult r = MoveWithinFilter(src, dst, kClaimRetry);
        if (r.ok) {
            if (restoreOriginals) DropOriginals(src);
            continue;
        }
        Note(kServiceNote, kNoteError, "Cannot move %s to %s: %s%s", r.failedFrom.c_str(), r.failedTo.c_str(),
                   Reason(r.err).c_str(), r.split ? " (pair split; start-up will reunite it)" : "");
    }
}

void RecoverSpool(const SpoolFolders& f) {
    // Only the filter's own folders: never one that a link leads elsewhere.
    if (platform::KindOf(f.work) != platform::FileKind::kDir) return;
    // Each worker's folder is recovered as work itself is; work still holds
    // what an earlier version left there. A pair is claimed into one folder
    // only, so each folder's halves find their partners outside work.
    std::vector<SpoolFolders> works;
    for (const std::string& folder : WorkFoldersIn(f.work)) {
        works.push_back(f);
        works.back().work = folder;
    }
    for (const SpoolFolders& w : works) {
        SweepLeftovers(w);
        FinishNotedMoves(w);
        ReuniteHalves(w, w.work);
    }
    if (platform::KindOf(f.review) == platform::FileKind::kDir) ReuniteHalves(f, f.review);
    for (const SpoolFolders& w : works) DropOrphanOriginals(w);
}

bool PutPairBackInProc(const platform::PairFiles& pair) {
    const platform::PairFiles originals = OriginalsOf(pair);
    if (!platform::Exists(pair.data) && !platform::Exists(pair.envelope) && !platform::Exists(originals.data) &&
        !platform::Exists(originals.envelope))
        return true;
    return PutBackInProc(ProcFolderAbove(platform::DirName(pair.data)), pair, "");
}

bool EnsureOwnFolder(const std::string& folder) {
    const platform::FileKind kind = platform::KindOf(folder);
    if (kind == platform::FileKind::kDir) return true;
    int err = 0;
    if (kind == platform::FileKind::kMissing) {
        platform::CreateDirs(folder);
    } else if (platform::DeleteFile(folder, &err)) {
        Note(kServiceNote, kNoteWarning, "%s was a %s, not a folder: removed, and a folder made in its place",
                       folder.c_str(), kind == platform::FileKind::kLink ? "symbolic link" : "file");
        platform::CreateDirExclusive(folder, &err);
    }
    if (platform::KindOf(folder) == platform::FileKind::kDir) return true;
    Note(kServiceNote, kNoteError, "Cannot make the folder %s: %s", folder.c_str(), Reason(err ? err : ENOTDIR).c_str());
    return false;
}

bool EnsureHoldFolder(const std::string& root, const std::string& folder) {
    if (root.empty() || !BelowBase(root, folder)) return platform::CreateDirs(folder);
    const int err = platform::CreateDirsBeneath(root, folder);
    if (err == 0) return true;
    Note(kMessageNote, kNoteError, "Cannot use the hold folder %s: %s", folder.c_str(), Reason(err).c_str());
    return false;
}

void SetNoteSink(NoteSink sink) { g_noteSink = sink; }

}  // namespace spool
