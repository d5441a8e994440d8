#pragma once
// How a whitelisting entry that names a sender is compared with an address.
#include <string_view>

// Whether a whitelisting entry matches an address (MAIL FROM, or the address
// of an action file). An entry with neither "." nor "@" is a plain substring.
// Any other entry names an address or a domain and matches only where the
// address ends with what it names: "@bank.example" the domain itself,
// ".bank.example" its subdomains, "bank.example" the domain and its
// subdomains, "user@" that local part at any domain, "user@bank.example"
// that address alone. So "x@bank.example.attacker.test" matches none of them.
bool SenderEntryMatches(std::string_view entry, std::string_view address);
// Whether a host or domain name is `name` or one of its subdomains (a `name`
// starting with "." matches subdomains only).
bool DomainEndsWith(std::string_view domain, std::string_view name);
