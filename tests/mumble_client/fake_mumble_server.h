#pragma once
// Test support for session tests: a scripted Mumble server in the test process (TLS on
// 127.0.0.1 with a certificate made here, plus a UDP socket on the same port), a log
// capture for the mumble_client and udp_voice targets, and a runtime of two threads.

#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/log.h"
#include "mumble_client/pinned_cert_verifier.h"
#include "mumble_client/session.h"
#include "mumble_wire/control_reader.h"
#include "mumble_wire/control_writer.h"

namespace vorna::mumble_client::testing {

namespace asio = boost::asio;

// A self-signed P-256 certificate; validity relative to now, in seconds.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  Sha256Digest sha256{};
};

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline TestCertificate make_certificate(const std::string& common_name, long valid_from_s = -3600,
                                        long valid_until_s = 86400) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert), valid_until_s);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());

  TestCertificate out;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  out.cert_pem = bio_text(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(key_bio);
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  out.sha256 = sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Every record of the session's two log targets, with a bounded wait for a text.
class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<CapturedLog> install() {
    static const std::shared_ptr<CapturedLog> sink = [] {
      auto created = std::make_shared<CapturedLog>();
      for (auto target : {logging::Target::mumble_client, logging::Target::udp_voice}) {
        logging::get(target).sinks().push_back(created);
      }
      return created;
    }();
    sink->clear();
    return sink;
  }

  void clear() {
    std::lock_guard lock(lines_mutex_);
    lines_.clear();
  }
  std::string text() const {
    std::lock_guard lock(lines_mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  bool contains(const std::string& text) const { return this->text().find(text) != std::string::npos; }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(lines_mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mutex_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  mutable std::mutex lines_mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A multi-threaded runtime for one test.
class Runtime {
 public:
  Runtime() : work_(io.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() { stop(); }
  // Stops the threads; objects bound to io may then be destroyed before io itself.
  void stop() {
    work_.reset();
    io.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The bridge-state parts a session needs, fresh.
using ServerStream = asio::ssl::stream<asio::ip::tcp::socket>;

// One accepted client of the fake server.
struct FakeClient {
  explicit FakeClient(ServerStream s) : stream(std::move(s)) {}
  ServerStream stream;
  mumble_wire::ControlReader reader;
  mumble_wire::ControlWriter writer;

  asio::awaitable<mumble_wire::ControlMessage> read() {
    auto message = co_await reader.read(stream);
    if (!message) throw std::runtime_error("client closed the connection");
    co_return std::move(*message);
  }
  asio::awaitable<void> send(const mumble_wire::ControlMessage& message) { co_await writer.write(stream, message); }
  asio::awaitable<void> send_raw(std::vector<std::uint8_t> bytes) {
    co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
  }
  // A clean TLS close (close_notify), then the socket goes once the bridge has closed its end.
  // Closing at once, with a ping of the bridge's still unread, would reset the connection and
  // throw away what the bridge has not read yet.
  asio::awaitable<void> close() {
    using namespace asio::experimental::awaitable_operators;
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    auto& socket = stream.next_layer();
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    asio::steady_timer bound(socket.get_executor(), std::chrono::seconds(30));
    std::vector<char> unread(64 * 1024);
    for (;;) {
      auto outcome = co_await (socket.async_read_some(asio::buffer(unread), asio::as_tuple(asio::use_awaitable)) ||
                               bound.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) break;
    }
    socket.close(ignored);
  }
};

class FakeMumbleServer {
 public:
  FakeMumbleServer(asio::io_context& io, const TestCertificate& certificate)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        udp(io) {
    tls_.use_certificate_chain(asio::buffer(certificate.cert_pem));
    tls_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    // The UDP side sits on the same port, as a Mumble server's does.
    udp.open(asio::ip::udp::v4());
    udp.bind(asio::ip::udp::endpoint(acceptor_.local_endpoint().address(), acceptor_.local_endpoint().port()));
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts one client and runs the TLS handshake.
  asio::awaitable<std::unique_ptr<FakeClient>> accept() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    auto client = std::make_unique<FakeClient>(ServerStream(std::move(socket), tls_));
    co_await client->stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_return client;
  }
  // Accepts one TCP connection and does nothing with it.
  asio::awaitable<asio::ip::tcp::socket> accept_plain() {
    co_return co_await acceptor_.async_accept(asio::use_awaitable);
  }
  // Accepts one client whose handshake fails; the TLS error's text.
  asio::awaitable<std::string> accept_failing_handshake() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    ServerStream stream(std::move(socket), tls_);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
    co_return error ? error.message() : std::string("handshake completed");
  }

  SessionConfig config_for(const Sha256Digest& pin, std::chrono::milliseconds silence = std::chrono::seconds(30)) const {
    return SessionConfig{"127.0.0.1", port(), "bridge-test", pin, silence};
  }

 private:
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;

 public:
  asio::ip::udp::socket udp;
};

// Waits for a future with a bound; fails the test instead of hanging.
template <class T>
T await_result(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(15)) {
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return future.get();
}

}  // namespace vorna::mumble_client::testing
