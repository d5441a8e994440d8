/*
 * Compares a whitelist entry with an address, choosing the comparison by where "@" and "." stand
 * in the entry.
 */
#include "spamtests/whitelist_match.h"

#include "message/strings.h"

bool SenderEntryMatches(std::string_view entry, std::string_view address) {
    if (entry.empty()) return false;
    const bool hasAt = entry.find('@') != std::string_view::npos;
    if (!hasAt && entry.find('.') == std::string_view::npos) return ContainsNoCase(address, entry);
    // "@domain" and ".domain": the address ends there.
    if (entry[0] == '@' || entry[0] == '.') return entry.size() > 1 && EndsWithNoCase(address, entry);
    // "user@": the local part is the user.
    if (entry.back() == '@') return StartsWithNoCase(address, entry);
    if (hasAt) return EqualsNoCase(address, entry);
    // Without an "@" in the address, rfind gives npos, and npos + 1 wraps to 0, so the whole text
    // is taken as the domain.
    return DomainEndsWith(address.substr(address.rfind('@') + 1), entry);
}

bool DomainEndsWith(std::string_view domain, std::string_view name) {
    if (name.empty() || !EndsWithNoCase(domain, name)) return false;
    if (name[0] == '.' || domain.size() == name.size()) return true;
    // For "bank.example", "mail.bank.example" has a dot before the match and passes;
    // "mybank.example" has "y" and fails.
    return domain[domain.size() - name.size() - 1] == '.';
}
