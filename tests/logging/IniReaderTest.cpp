// INI readers: parsing rules, protected entries written and read back, and damaged entries kept hidden.
#include "LogTestSupport.h"
#include "TestSupport.h"
#include "core/IniReader.h"
#include "core/Md5.h"
#include "core/ProtectedKeys.h"
#include "core/StreamCipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{
using Tessel::CObfuscatedIniReader;

class IniReaderTest : public ovtest::ScratchTest
{
protected:
    std::wstring Path() { return TempDir() + L"\\test.ini"; }
    std::map<std::wstring, std::wstring> Section(CObfuscatedIniReader& reader, const wchar_t* name)
    {
        std::map<std::wstring, std::wstring> entries;
        EXPECT_TRUE(reader.GetSection(name, entries)) << ovtest::Narrow(name);
        return entries;
    }
    std::string FileText()
    {
        auto b = ovtest::ReadBytes(Path());
        return std::string(b.begin(), b.end());
    }
};

TEST_F(IniReaderTest, ParsingRules)
{
    ovtest::WriteBytes(Path(), "top=level\r\n"
                               "[ Config ]\r\n"
                               "  Severity = 2 \r\n"
                               "Severity=5\r\n"
                               "  ; a comment=1\r\n"
                               "Url=a=b;c\r\n"
                               "key=lower\r\n"
                               "KEY=upper\r\n"
                               "no equals sign\r\n"
                               "[]\r\n"
                               "after=empty section\r\n"
                               "[open=bracket\r\n"
                               "[a.b]\r\n"
                               "dotted=1\r\n");
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(Path().c_str()));
    auto config = Section(reader, L"Config");
    EXPECT_EQ(L"2", config[L"Severity"]); // the first occurrence wins
    EXPECT_EQ(L"a=b;c", config[L"Url"]);
    EXPECT_EQ(L"lower", config[L"key"]);
    EXPECT_EQ(L"upper", config[L"KEY"]);
    EXPECT_EQ(L"empty section", config[L"after"]); // "[]" keeps the section
    EXPECT_EQ(L"bracket", config[L"[open"]);
    EXPECT_EQ(0u, config.count(L"; a comment"));
    EXPECT_EQ(0u, config.count(L"no equals sign"));
    EXPECT_EQ(L"level", Section(reader, L"")[L"top"]);
    EXPECT_EQ(L"1", Section(reader, L"a.b")[L"dotted"]);

    // Plain entries are not returned by the protected reader's lookups.
    int value = 0;
    std::wstring text;
    EXPECT_FALSE(reader.GetInt(L"Config", L"Severity", value));
    EXPECT_FALSE(reader.GetString(L"a.b", L"dotted", text));
}

TEST_F(IniReaderTest, ProtectedEntriesRoundTrip)
{
    CObfuscatedIniReader writer;
    EXPECT_FALSE(writer.Load(Path().c_str())); // missing: the path is kept
    ASSERT_TRUE(writer.WriteInt(L"Config", L"LastLogIdx", 7));
    ASSERT_TRUE(writer.WriteInt(L"Config", L"Negative", -12));
    ASSERT_TRUE(writer.WriteString(L"Config", L"Name", L"caf\u00e9 log"));
    ASSERT_TRUE(writer.WriteString(L"Config", L"Huge", L" 99999999999 and more"));
    ASSERT_TRUE(writer.WriteString(L"Config", L"Tiny", L"-99999999999"));
    EXPECT_FALSE(writer.WriteString(L"Config", L"Empty", L""));
    int value = 0;
    ASSERT_TRUE(writer.GetInt(L"Config", L"LastLogIdx", value)); // cached
    EXPECT_EQ(7, value);

    const std::string file = FileText();
    const size_t header = file.find("_LastLogIdx=");
    ASSERT_NE(std::string::npos, header);
    EXPECT_EQ(74u, file.find_first_of("\r\n", header) - (header + 12));
    EXPECT_EQ("4F565247", file.substr(header + 12, 8));
    const size_t data = file.find("\nLastLogIdx=");
    ASSERT_NE(std::string::npos, data);
    EXPECT_EQ(10u, file.find_first_of("\r\n", data + 1) - (data + 12));

    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(Path().c_str()));
    ASSERT_TRUE(reader.GetInt(L"Config", L"LastLogIdx", value));
    EXPECT_EQ(7, value);
    ASSERT_TRUE(reader.GetInt(L"Config", L"Negative", value));
    EXPECT_EQ(-12, value);
    ASSERT_TRUE(reader.GetInt(L"Config", L"Huge", value));
    EXPECT_EQ(2147483647, value);
    ASSERT_TRUE(reader.GetInt(L"Config", L"Tiny", value));
    EXPECT_EQ(-2147483647 - 1, value);
    std::wstring text;
    ASSERT_TRUE(reader.GetString(L"Config", L"Name", text));
    EXPECT_EQ(L"caf\u00e9 log", text);
    // Header lines never appear in a section.
    EXPECT_EQ(0u, Section(reader, L"Config").count(L"_LastLogIdx"));
}

// A value longer than any line buffer (5,000 characters, a data line of 10,000 hexadecimal digits) that
// WriteString accepted must read back whole in a new reader.
TEST_F(IniReaderTest, LongValueRoundTrips)
{
    std::wstring value;
    for (int i = 0; i < 5000; ++i)
    {
        value += static_cast<wchar_t>(L'a' + i % 26);
    }
    CObfuscatedIniReader writer;
    writer.Load(Path().c_str());
    ASSERT_TRUE(writer.WriteString(L"Config", L"Long", value.c_str()));
    ASSERT_TRUE(writer.WriteInt(L"Config", L"After", 3));
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(Path().c_str()));
    std::wstring text;
    ASSERT_TRUE(reader.GetString(L"Config", L"Long", text));
    EXPECT_EQ(value, text);
    int after = 0;
    ASSERT_TRUE(reader.GetInt(L"Config", L"After", after));
    EXPECT_EQ(3, after);
}

// A writer that pads its text payload with zeros: the text ends at the first zero, never carrying
// U+0000 characters into a caller's string.
TEST_F(IniReaderTest, ZeroPaddedTextEndsAtItsFirstZero)
{
    const unsigned char plain[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    unsigned char enciphered[sizeof(plain)] = {};
    Tessel::CStreamCipher cipher(Tessel::ProtectedKeys::kIniKey,
                                 static_cast<int>(Tessel::ProtectedKeys::kKeyLength), 1);
    ASSERT_EQ(1, cipher.Encipher(plain, enciphered, sizeof(plain)));
    struct
    {
        unsigned char magic[4] = {'O', 'V', 'R', 'G'};
        uint32_t version = 1, length = sizeof(plain), type = REG_SZ, marker = 1;
        unsigned char digest[16] = {};
    } header;
    static_assert(sizeof(header) == 36, "the entry header is 36 bytes");
    ASSERT_EQ(0, Tessel::Md5::Digest(enciphered, sizeof(enciphered), header.digest, sizeof(header.digest)));
    ASSERT_TRUE(WritePrivateProfileStructW(L"Config", L"_Padded", &header, sizeof(header), Path().c_str()));
    ASSERT_TRUE(
        WritePrivateProfileStructW(L"Config", L"Padded", enciphered, sizeof(enciphered), Path().c_str()));
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(Path().c_str()));
    std::wstring text;
    ASSERT_TRUE(reader.GetString(L"Config", L"Padded", text));
    EXPECT_EQ(L"abc", text);
    EXPECT_EQ(3u, text.size());
}

// The reader holds a file in memory whole: a settings file far beyond any real one is refused, and so
// are writes to it.
TEST_F(IniReaderTest, OversizedFileIsRefused)
{
    std::string big = "[Config]\r\nkey=value\r\n";
    big.resize(2 * 1024 * 1024, ';');
    ovtest::WriteBytes(Path(), big);
    CObfuscatedIniReader reader;
    EXPECT_FALSE(reader.Load(Path().c_str()));
    std::map<std::wstring, std::wstring> entries;
    EXPECT_FALSE(reader.GetSection(L"Config", entries));
    EXPECT_FALSE(reader.WriteInt(L"Config", L"LastLogIdx", 1));
}

TEST_F(IniReaderTest, DamagedOrIncompleteEntriesStayHidden)
{
    {
        CObfuscatedIniReader writer;
        writer.Load(Path().c_str());
        ASSERT_TRUE(writer.WriteInt(L"Config", L"Damaged", 5));
        ASSERT_TRUE(writer.WriteInt(L"Config", L"Orphan", 6));
    }
    std::string file = FileText();
    // Flip one payload digit of "Damaged" and drop the data line of "Orphan".
    const size_t data = file.find("\nDamaged=") + 9;
    file[data] = file[data] == '0' ? '1' : '0';
    const size_t orphan = file.find("\nOrphan=");
    file.erase(orphan + 1, file.find('\n', orphan + 1) - orphan);
    ovtest::WriteBytes(Path(), file);

    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(Path().c_str()));
    int value = 0;
    EXPECT_FALSE(reader.GetInt(L"Config", L"Damaged", value));
    EXPECT_FALSE(reader.GetInt(L"Config", L"Orphan", value));
}

TEST_F(IniReaderTest, UnopenableOrLinkedFilesRefuseWrites)
{
    // A folder in place of the file cannot be opened: the path is dropped and writes are refused.
    ASSERT_TRUE(CreateDirectoryW(Path().c_str(), nullptr));
    CObfuscatedIniReader reader;
    EXPECT_FALSE(reader.Load(Path().c_str()));
    EXPECT_FALSE(reader.WriteInt(L"Config", L"Severity", 3));
    ASSERT_TRUE(RemoveDirectoryW(Path().c_str()));

    // A second name of another file is neither read nor written.
    const std::wstring other = TempDir() + L"\\other.ini";
    {
        CObfuscatedIniReader writer;
        writer.Load(other.c_str());
        ASSERT_TRUE(writer.WriteInt(L"Config", L"Severity", 4));
    }
    ASSERT_TRUE(CreateHardLinkW(Path().c_str(), other.c_str(), nullptr));
    const auto before = ovtest::ReadBytes(other);
    CObfuscatedIniReader linked;
    EXPECT_FALSE(linked.Load(Path().c_str()));
    int value = 0;
    EXPECT_FALSE(linked.GetInt(L"Config", L"Severity", value));
    EXPECT_FALSE(linked.WriteInt(L"Config", L"Severity", 9));
    EXPECT_EQ(before, ovtest::ReadBytes(other));
}

} // namespace
