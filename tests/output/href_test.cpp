// Hrefs as URI references and the names of kmz entries: what is encoded,
// what is kept, and that decoding gives back the file name's bytes.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "output/href.h"

namespace ortholay {
namespace {

TEST(Href, PrefixesAndNamesAsUriReferences) {
    struct Row {
        const char* prefix;
        const char* path;
        const char* href;
    };
    const Row rows[] = {
        // Names that need nothing keep their text.
        {"../photos/", "a01.jpg", "../photos/a01.jpg"},
        {"", "東區&1.jpg", "東區&1.jpg"},
        // Space, "%", "#", "?", control characters, bytes that are not UTF-8.
        {"", "east 100%.jpg", "east%20100%25.jpg"},
        {"ph/", "w#1.jpg", "ph/w%231.jpg"},
        {"ph/", "a?b.jpg", "ph/a%3Fb.jpg"},
        {"ph/", "tab\there\n.jpg", "ph/tab%09here%0A.jpg"},
        {"ph/", "\xA5\x78\xA5\x5F.jpg", "ph/%A5x%A5_.jpg"},
        {"ph/", "\xEF\xBF\xBE.jpg", "ph/%EF%BF%BE.jpg"},  // U+FFFE: no IRI character
        {"ph/", "\xE2\x80\xAE.jpg", "ph/%E2%80%AE.jpg"},  // a bidirectional override
        {"ph/", "a\"<>\\^`{|}[].jpg", "ph/a%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D.jpg"},
        {"ph/", "2003/a01.jpg", "ph/2003/a01.jpg"},
        // A ":" would make the first segment a scheme.
        {"", "c:1.jpg", "c%3A1.jpg"},
        {"ph/", "c:1.jpg", "ph/c:1.jpg"},
        {"ab:c/", "x.jpg", "ab%3Ac/x.jpg"},
        {"C:/photos/", "x.jpg", "C%3A/photos/x.jpg"},
        // A path prefix is encoded like the names.
        {"/data/my photos/100%/", "x.jpg", "/data/my%20photos/100%25/x.jpg"},
        {"/data/my%20photos/", "x.jpg", "/data/my%2520photos/x.jpg"},
        // A URL keeps its delimiters and its escapes: never encoded twice.
        {"https://maps.example.org/a&b/", "a01.jpg", "https://maps.example.org/a&b/a01.jpg"},
        {"https://x.org/100%25/a b/", "w#1.jpg", "https://x.org/100%25/a%20b/w%231.jpg"},
        {"https://x.org/%zz/", "a.jpg", "https://x.org/%25zz/a.jpg"},
        {"file:///data/aerial/", "台北.jpg", "file:///data/aerial/台北.jpg"},
        // Below a query a name cannot split it.
        {"https://x.org/get?f=", "a&b=c+d;e.jpg", "https://x.org/get?f=a%26b%3Dc%2Bd%3Be.jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.prefix) + " + " + row.path);
        const std::string href = ImageHref(EncodedHrefPrefix(row.prefix), row.path);
        EXPECT_EQ(href, row.href);
        if (!IsUrlPrefix(row.prefix)) {
            EXPECT_EQ(PercentDecoded(href), std::string(row.prefix) + row.path);
        }
    }
}

TEST(Href, UrlPrefixesHaveASchemeOfTwoCharactersOrMore) {
    EXPECT_TRUE(IsUrlPrefix("https://x.org/"));
    EXPECT_TRUE(IsUrlPrefix("file:///data/"));
    EXPECT_TRUE(IsUrlPrefix("s3+x.y-z://bucket/"));
    EXPECT_FALSE(IsUrlPrefix("C://photos/"));
    EXPECT_FALSE(IsUrlPrefix("/data/http://x/"));
    EXPECT_FALSE(IsUrlPrefix("ab:c/"));
    EXPECT_FALSE(IsUrlPrefix("1a://x/"));
    EXPECT_FALSE(IsUrlPrefix(""));
}

// Any file name decodes back to its bytes, and every href is ASCII or UTF-8
// of IRI characters with no character a URI reference forbids.
TEST(Href, EveryNameComesBackWhenDecoded) {
    std::mt19937 random(19);
    const std::string alphabet = std::string("aZ09 %#?:&+;=~.-_\"<>\\^`{|}[]\t\n\x01\x7F") +
                                 "\xE5\x8F\xB0\xE5\x8C\x97\xA5\xC3\xF0\x9F\x98\x80\xEF\xBF\xBE";
    for (int n = 0; n < 3000; ++n) {
        std::string name;
        const int length = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) {
            name.push_back(alphabet[random() % alphabet.size()]);
        }
        if (name.find('/') != std::string::npos) {
            continue;
        }
        for (const char* prefix : {"", "../x y/", "https://h.org/p q/"}) {
            const std::string href = ImageHref(EncodedHrefPrefix(prefix), name);
            const std::string expected = std::string(IsUrlPrefix(prefix) ? "https://h.org/p q/" : prefix) + name;
            EXPECT_EQ(PercentDecoded(href), expected) << href;
            for (const char c : href) {
                const auto byte = static_cast<unsigned char>(c);
                EXPECT_TRUE(byte > 0x20 && byte != 0x7F && std::string("\"<>\\^`{|}").find(c) == std::string::npos)
                    << href;
            }
        }
    }
}

TEST(KmzEntryName, PortableNamesThatNeedNoEncoding) {
    struct Row {
        const char* path;
        const char* entry;
    };
    const Row rows[] = {
        {"a01.jpg", "a01.jpg"},
        {"東區&1_0_2.jpg", "東區&1_0_2.jpg"},
        {"2003/a01.jpg", "2003/a01.jpg"},
        {"a01/0/0/0.kml", "a01/0/0/0.kml"},
        {"east 100%.jpg", "east~20100~25.jpg"},
        {"w#1.jpg", "w~231.jpg"},
        {"a~b.jpg", "a~7Eb.jpg"},
        {"c:1*2.jpg", "c~3A1~2A2.jpg"},
        {"\xA5\x78\xA5\x5F.jpg", "~A5x~A5_.jpg"},
        {"\xA5\x78\xA5\x60.jpg", "~A5x~A5~60.jpg"},
        {"../x.jpg", "~2E./x.jpg"},
        {"./x.jpg", "~2E/x.jpg"},
        {"x./0/0/0.kml", "~78./0/0/0.kml"},
        {"con.jpg", "~63on.jpg"},
        {"COM1_0_0.jpg", "COM1_0_0.jpg"},
        {"LPT9.jpg", "~4CPT9.jpg"},
        {"/abs/x.jpg", "~/abs/x.jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string entry = KmzEntryName(row.path);
        EXPECT_EQ(entry, row.entry);
        // The entry is its own href.
        EXPECT_EQ(ImageHref(EncodedHrefPrefix("files/"), entry), "files/" + entry);
    }
}

// Names that differ give entries that differ, however little.
TEST(KmzEntryName, OneToOne) {
    std::mt19937 random(24);
    const std::string alphabet = "a~7E .%/\xA5\xC3\xE5\x8F\xB0";
    std::set<std::string> names;
    std::set<std::string> entries;
    for (int n = 0; n < 20000; ++n) {
        std::string name;
        const int length = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < length; ++i) {
            name.push_back(alphabet[random() % alphabet.size()]);
        }
        if (names.insert(name).second) {
            EXPECT_TRUE(entries.insert(KmzEntryName(name)).second) << name;
        }
    }
}

}  // namespace
}  // namespace ortholay
