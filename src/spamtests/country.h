#pragma once
// The country database all_list.dat: 8-byte records of an IPv4 network, its
// prefix length and a two-letter country code, looked up by longest prefix.
// One copy is shared read-only by all workers and read again when the
// file's size or modification time changes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "spamtests/test_run_state.h"

struct CountryRow {
    const char* code;
    const char* name;
};
// The 255 rows of the country table, searched in row order.
inline constexpr int kCountryTableRows = 255;
extern const CountryRow kCountryTable[kCountryTableRows];

struct CountryRecord {
    std::uint32_t network = 0;
    int prefix = 0;
    std::string code;
};
// The records of the file's bytes; a trailing part of a record is ignored,
// and so are records whose prefix length is outside 1 to 32.
std::vector<CountryRecord> ParseCountryRecords(std::string_view bytes);

// Reads the file at path into the shared copy; 1 when it was read, else 0.
int LoadCountryDatabase(const std::string& path);
// Drops the shared copy (tests).
void ForgetCountryDatabase();

// The country of a dotted address; an empty address only loads the database.
CountryResult LookupCountry(std::string_view address, const std::string& databasePath);
// Records of the calling thread's country database: 0 before it is loaded,
// -1 when it could not be loaded or is empty.
int CountryRecordCount();
