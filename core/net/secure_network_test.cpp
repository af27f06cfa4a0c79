#include "core/net/secure_network.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/net/network_error.hpp"
#include "core/net/transfer.hpp"
#include "core/records/imager_error.hpp"
#include "tests/https_test_server.hpp"
#include "tests/test_support.hpp"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::HttpRequest;
using testing::HttpsConnection;
using testing::HttpsTestServer;

NetworkOptions quick(const HttpsTestServer& server, std::chrono::milliseconds idle = 500ms,
                     std::chrono::milliseconds whole = 20s) {
    NetworkOptions options;
    options.requestTimeout = idle;
    options.resourceTimeout = whole;
    options.caFile = server.caFile();
    return options;
}

// The URL-domain code of what `call` fails with, 0 when it fails otherwise or not at all.
long urlCodeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NetworkError& e) {
        return e.domain() == NetworkError::kURLDomain ? e.code() : 0;
    } catch (const std::exception&) {
    }
    return 0;
}

// Catches an address taken that is not lower-case https with a host, or that carries credentials.
TEST(SecureNetwork, HttpsAcceptsOnlyLowerCaseHttpsWithHostAndNoCredentials) {
    EXPECT_EQ(SecureNetwork::https("https://images.korvex.example/a/b.img").host,
              "images.korvex.example");
    EXPECT_EQ(SecureNetwork::https("https://127.0.0.1:8443/x?y=1").text,
              "https://127.0.0.1:8443/x?y=1");
    for (const char* text :
         {"http://images.korvex.example/a.img", "HTTPS://images.korvex.example/a.img",
          "Https://images.korvex.example/a.img", "https://user:secret@images.korvex.example/a.img",
          "https://user@images.korvex.example/a.img", "https:///a.img", "https://:443/a.img",
          "https://", "https:images.korvex.example/a.img", "https:\\\\images.korvex.example/a.img",
          "ftp://images.korvex.example/a.img", "images.korvex.example/a.img",
          "https://images.korvex.example/a b.img", ""})
        EXPECT_EQ(failureOf([&] { SecureNetwork::https(text); }),
                  "An HTTPS download URL is required.")
            << text;
}

// Catches a download cut or let past 3 MiB, a status but 200 taken, a hop taken for the answer,
// a sixth or plain-HTTP hop made.
TEST(SecureNetwork, SmallDataTakesUpToThreeMebibytesOfOneFinalAnswer) {
    HttpsTestServer server;
    const std::string exact(SecureNetwork::kMaxSmallData, 'c');
    server.serveFile("/exact", exact);
    server.serveFile("/over", exact + "!");
    for (int status : {204, 304, 404}) server.status("/" + std::to_string(status), status);
    server.serveFile("/r0", "landed");
    for (int i = 1; i <= 6; ++i)  // odd hops relative, even hops absolute
        server.redirect("/r" + std::to_string(i), i % 2 ? "/r" + std::to_string(i - 1)
                                                        : server.url("/r" + std::to_string(i - 1)));
    server.redirect("/to-http", "http://127.0.0.1:" + std::to_string(server.port()) + "/r0");
    EXPECT_EQ(SecureNetwork::smallData(server.url("/exact"), quick(server)), exact);
    EXPECT_EQ(SecureNetwork::smallData(server.url("/r5"), quick(server)), "landed");
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"Catalogue is too large.", {"/over"}},
        {"Catalogue is unavailable.", {"/204", "/304", "/404"}},
        {"Unsafe download redirect.", {"/r6", "/to-http"}},
        {"An HTTPS download URL is required.", {"http://127.0.0.1/x"}}};
    for (const auto& [expected, paths] : cases)
        for (const std::string& path : paths) {
            const std::string url = path.starts_with("/") ? server.url(path) : path;
            EXPECT_EQ(failureOf([&] { SecureNetwork::smallData(url, quick(server)); }), expected)
                << path;
        }
    EXPECT_EQ(server.requests("/r0").size(), 1u) << "the sixth hop must never be requested";
}

// Catches a failure reported otherwise than the retry rules expect (endless headers as a lost
// connection, a 2 MiB header line as "Out of memory", a protocol switch as a failed write).
TEST(SecureNetwork, TransferFailuresMapOntoTheRetryCodes) {
    HttpsTestServer server;
    auto answer = [](std::string head, std::function<void(HttpsConnection&)> then) {
        return [=](const HttpRequest&, HttpsConnection& c) {
            if (c.send("HTTP/1.1 " + head)) then(c);
        };
    };
    auto headers = [&](std::size_t lines, std::size_t bytes) {
        return answer("200 OK\r\nContent-Length: 2\r\n", [=](HttpsConnection& c) {
            for (std::size_t i = 0; i < lines; ++i)
                if (!c.send("X-Filler: " + std::string(bytes, 'h') + "\r\n")) return;
            c.send("\r\nok");
        });
    };
    const std::string tenOfHundred = "200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    server.route("/stall-before-headers",
                 [](const HttpRequest&, HttpsConnection& c) { c.stall(30s); });
    server.route("/stall-mid-body", answer(tenOfHundred, [](HttpsConnection& c) { c.stall(30s); }));
    server.route("/cut", answer(tenOfHundred, [](HttpsConnection& c) { c.dropConnection(); }));
    // A byte every 100 ms: never idle, so only the whole-transfer limit ends it.
    server.route("/trickle",
                 answer("200 OK\r\nContent-Length: 1000\r\n\r\n", [](HttpsConnection& c) {
                     for (int i = 0; i < 1000 && c.send("x"); ++i) c.stall(100ms);
                 }));
    server.route("/64-KiB-of-headers", headers(64, 1000));  // the control: an ordinary answer
    server.route("/64-MiB-of-headers", headers(64 * 1024, 1000));
    server.route("/2-MiB-line", headers(1, 2 << 20));
    server.route("/101", answer("101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nframes",
                                [](HttpsConnection& c) { c.stall(5s); }));
    const std::string closed = HttpsTestServer().url("/x");  // nothing listens there any more
    NetworkOptions systemStore = quick(server, 20s);  // loading the system store takes a while
    systemStore.caFile.clear();
    const struct {
        std::string url;
        NetworkOptions options;
        long code;
    } cases[] = {
        {server.url("/stall-before-headers"), quick(server), NetworkError::kTimedOut},
        {server.url("/stall-mid-body"), quick(server), NetworkError::kTimedOut},
        {server.url("/cut"), quick(server), NetworkError::kConnectionLost},
        {server.url("/trickle"), quick(server, 2s, 700ms), NetworkError::kTimedOut},
        {closed, quick(server), NetworkError::kCannotConnect},
        {server.url("/64-KiB-of-headers"), systemStore, NetworkError::kServerCertificateUntrusted},
        {server.url("/64-MiB-of-headers"), quick(server), NetworkError::kBadServerResponse},
        {server.url("/2-MiB-line"), quick(server), NetworkError::kBadServerResponse},
        {server.url("/101"), quick(server), NetworkError::kBadServerResponse}};
    for (const auto& c : cases)
        EXPECT_EQ(urlCodeOf([&] { SecureNetwork::smallData(c.url, c.options); }), c.code) << c.url;
    EXPECT_EQ(SecureNetwork::smallData(server.url("/64-KiB-of-headers"), quick(server)), "ok");
    EXPECT_EQ(
        failureOf([&] { SecureNetwork::smallData(server.url("/2-MiB-line"), quick(server)); }),
        "other: The server's answer was refused.");
}

// Catches body bytes taken after a refused answer, a failure hidden by a later one, a cancellation
// that waits.
TEST(SecureNetwork, FirstFailureWinsAndNoCheckRunsAfterIt) {
    HttpsTestServer server;
    server.route("/chunks", [](const HttpRequest&, HttpsConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n");
        for (int i = 0; i < 3; ++i) c.send("0123456789"), c.stall(50ms);
    });
    server.route("/forever", [](const HttpRequest&, HttpsConnection& c) { c.stall(30s); });
    auto run = [&](Transfer& t) {
        t.run(SecureNetwork::https(server.url("/chunks")), {}, quick(server));
        return failureOf([&] { t.rethrowIfFailed(); });
    };
    int chunks = 0;
    Transfer refusing([](const HttpResponse&) { throw ImagerError("first"); },
                      [&](std::string_view) { ++chunks; });
    EXPECT_EQ(run(refusing), "first");
    EXPECT_EQ(chunks, 0);
    Transfer sinkFails(
        [](const HttpResponse&) {},
        [&](std::string_view) { throw ImagerError("sink " + std::to_string(++chunks)); });
    EXPECT_EQ(run(sinkFails), "sink 1");
    std::atomic<int> asked{0};
    Transfer cancelled([](const HttpResponse&) {}, [](std::string_view) {});
    cancelled.run(SecureNetwork::https(server.url("/forever")), {}, quick(server, 30s),
                  [&] { return ++asked >= 3; });
    EXPECT_EQ(urlCodeOf([&] { cancelled.rethrowIfFailed(); }), NetworkError::kCancelled);
}

}  // namespace
}  // namespace korvex
