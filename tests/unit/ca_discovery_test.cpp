// CA discovery: environment variables in order, unusable files passed over,
// candidate files, then directories. Candidates are injected as temporary paths.
#include "engine/ca_discovery.h"
#include "engine/transfer_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class CaDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ca-discovery-XXXXXX";
        root = mkdtemp(pattern);
        for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}) unsetenv(var);
    }
    void TearDown() override {
        fs::remove_all(root);
        for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}) unsetenv(var);
    }
    std::string file(const std::string& name, const std::string& content) {
        std::string path = root + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    std::string dir(const std::string& name) {
        std::string path = root + "/" + name;
        fs::create_directory(path);
        return path;
    }
    ca_choice discover(std::vector<std::string> files, std::vector<std::string> dirs) {
        file_ptrs.clear();
        dir_ptrs.clear();
        for (auto& f : files_storage = files) file_ptrs.push_back(f.c_str());
        for (auto& d : dirs_storage = dirs) dir_ptrs.push_back(d.c_str());
        return discover_ca({file_ptrs.data(), file_ptrs.size(), dir_ptrs.data(), dir_ptrs.size()});
    }
    std::string root;
    std::vector<std::string> files_storage, dirs_storage;
    std::vector<const char*> file_ptrs, dir_ptrs;
};

TEST_F(CaDiscovery, EnvironmentVariablesInOrderSkippingUnusableFiles) {
    std::string empty = file("empty.pem", "");
    std::string good = file("good.pem", "cert");
    std::string other = file("other.pem", "cert");
    std::string candidate = file("candidate.pem", "cert");

    setenv("SSL_CERT_FILE", empty.c_str(), 1);
    setenv("CURL_CA_BUNDLE", good.c_str(), 1);
    setenv("REQUESTS_CA_BUNDLE", other.c_str(), 1);
    ca_choice choice = discover({candidate}, {});
    EXPECT_EQ(choice.what, ca_choice::kind::bundle_file);
    EXPECT_EQ(choice.path, good);
    EXPECT_STREQ(choice.source, "CURL_CA_BUNDLE");

    setenv("SSL_CERT_FILE", root.c_str(), 1);  // a directory is not a bundle
    setenv("CURL_CA_BUNDLE", "", 1);
    choice = discover({candidate}, {});
    EXPECT_EQ(choice.path, other);
    EXPECT_STREQ(choice.source, "REQUESTS_CA_BUNDLE");

    setenv("SSL_CERT_FILE", good.c_str(), 1);
    choice = discover({candidate}, {});
    EXPECT_STREQ(choice.source, "SSL_CERT_FILE");
}

TEST_F(CaDiscovery, FirstUsableCandidateThenDirectories) {
    std::string empty = file("a.pem", "");
    std::string good = file("b.pem", "cert");
    std::string later = file("c.pem", "cert");
    std::string missing = root + "/missing.pem";
    setenv("SSL_CERT_FILE", missing.c_str(), 1);

    ca_choice choice = discover({missing, empty, good, later}, {dir("certs")});
    EXPECT_EQ(choice.what, ca_choice::kind::bundle_file);
    EXPECT_EQ(choice.path, good);
    EXPECT_EQ(choice.source, nullptr);

    std::string certs = dir("certs2");
    choice = discover({missing, empty}, {root + "/nope", certs});
    EXPECT_EQ(choice.what, ca_choice::kind::directory);
    EXPECT_EQ(choice.path, certs);

    choice = discover({missing}, {root + "/nope"});
    EXPECT_EQ(choice.what, ca_choice::kind::none);
}

TEST_F(CaDiscovery, UsableFileRules) {
    EXPECT_TRUE(is_usable_file(file("ok", "x").c_str()));
    EXPECT_FALSE(is_usable_file(file("empty", "").c_str()));
    EXPECT_FALSE(is_usable_file(root.c_str()));
    EXPECT_FALSE(is_usable_file((root + "/none").c_str()));
    std::string link = root + "/link";
    fs::create_symlink(root + "/ok", link);
    EXPECT_TRUE(is_usable_file(link.c_str()));
    if (geteuid() != 0) {  // root reads everything
        std::string locked = file("locked", "x");
        fs::permissions(locked, fs::perms::none);
        EXPECT_FALSE(is_usable_file(locked.c_str()));
    }
}

}  // namespace

namespace {

// A whole answer has the total time limit; a streamed one is cut only by
// silence, and over HTTPS gets the bounded HTTP/2 window (the receive speed
// limit, which libcurl takes as the stream's window).
TEST(TransferLimits, WholeAnswersHaveATotalLimitStreamsASilenceLimit) {
    struct {
        bool streamed, https;
        transfer_limits expected;
    } cases[] = {
        {false, false, {600 * 1000, 0, 0}},
        {false, true, {600 * 1000, 0, 0}},
        {true, false, {0, 300, 0}},
        {true, true, {0, 300, 1024 * 1024}},
    };
    for (const auto& c : cases) {
        const transfer_limits limits = transfer_limits_for(c.streamed, c.https);
        EXPECT_EQ(limits.total_ms, c.expected.total_ms) << c.streamed << c.https;
        EXPECT_EQ(limits.silence_s, c.expected.silence_s) << c.streamed << c.https;
        EXPECT_EQ(limits.max_recv_speed, c.expected.max_recv_speed) << c.streamed << c.https;
    }
}

}  // namespace
