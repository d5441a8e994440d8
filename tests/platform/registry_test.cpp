/*
 * Checks storing, reading and deleting registry values in a file that MAILVET_REGISTRY names. The
 * fixture points it into a temporary folder made anew for each test, so no test sees another's
 * keys.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/registry.h"
#include "support/temp_dir.h"

using namespace platform;

class RegistryTest : public ::testing::Test {
protected:
    // The last argument 1 replaces a value already in the environment, so the caller's own
    // registry file is not used.
    void SetUp() override { setenv("MAILVET_REGISTRY", (dir.path() + "/etc/registry.conf").c_str(), 1); }
    void TearDown() override { unsetenv("MAILVET_REGISTRY"); }
    TempDir dir;
};

TEST_F(RegistryTest, StoresStringsAndDwordsByCaseInsensitiveKeys) {
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\Mailvetproc";
    EXPECT_FALSE(registry::GetString(key, "ImagePath"));
    ASSERT_TRUE(registry::SetString(key, "ImagePath", "\"/opt/mail vet/mailvetproc\""));
    ASSERT_TRUE(registry::SetDword(std::string(key) + "\\Parameters", "Start", 2));
    EXPECT_EQ(*registry::GetString("system\\currentcontrolset\\services\\MAILVETPROC", "imagepath"),
              "\"/opt/mail vet/mailvetproc\"");
    EXPECT_EQ(*registry::GetDword(std::string(key) + "\\Parameters", "START"), 2u);
    EXPECT_FALSE(registry::GetString(std::string(key) + "\\Parameters", "Start"));  // a DWORD is not a string
    ASSERT_TRUE(registry::SetString(key, "ImagePath", "/other"));
    EXPECT_EQ(*registry::GetString(key, "ImagePath"), "/other");
    // A value with a line break is refused: entries are one name=value per line, so b would become
    // a line of its own.
    EXPECT_FALSE(registry::SetString(key, "Bad", "a\nb"));

    EXPECT_TRUE(registry::DeleteKey(key));  // with its subkeys
    EXPECT_FALSE(registry::KeyExists(key));
    EXPECT_FALSE(registry::KeyExists(std::string(key) + "\\Parameters"));
    EXPECT_FALSE(registry::DeleteKey(key));
}

TEST_F(RegistryTest, ReadsAHandWrittenFile) {
    // CRLF ends and a ; line are accepted; the path must come back without its CR.
    dir.Write("etc/registry.conf",
              "; demo\r\n[Software\\Hollowbrook]\r\nMailConfigFilePath=/srv/mail/mailConfig.xml\r\n");
    EXPECT_EQ(*registry::GetString("SOFTWARE\\Hollowbrook", "MailConfigFilePath"), "/srv/mail/mailConfig.xml");
}
