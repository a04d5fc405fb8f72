// The fake ERP server as a process of its own, for tests of the real program
// (which keeps its own tokens in the keyring and outlives nothing of the
// test's): plain http on 127.0.0.1.
//
//   tessarine_fake_erp --token TOKEN [--keyring-service SERVICE]
//
// TOKEN is accepted as a bearer token of the tool endpoint. With
// --keyring-service, tokens for this server (TOKEN, client id "cid", valid
// for years) are first stored in the keyring of the session bus under that
// service, as a sign-in would store them. Prints the base address as its
// first line once it listens, then one line per tool call as it arrives:
// "tool <name> <arguments as compact JSON>". Runs until it is killed.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "app/store/keychain_store.h"
#include "testing/erp_server/erp_server.h"

int main(int argc, char** argv) {
  using namespace tessarine;
  std::string token, service;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--token") {
      token = argv[i + 1];
    } else if (flag == "--keyring-service") {
      service = argv[i + 1];
    } else {
      std::cerr << "unknown argument " << flag << "\n";
      return 2;
    }
  }
  if (token.empty()) {
    std::cerr
        << "usage: tessarine_fake_erp --token TOKEN [--keyring-service S]\n";
    return 2;
  }
  testing::FakeErpServer server;
  server.accept_access_token(token);
  if (!service.empty()) {
    oauth::Tokens tokens{.access_token = token,
                         .expires_at = 4'000'000'000,
                         .token_endpoint = server.base_url() + "/token",
                         .client_id = "cid"};
    if (auto saved = store::KeychainStore(service).save(tokens); !saved) {
      std::cerr << "keyring: " << saved.error() << "\n";
      return 1;
    }
  }
  std::cout << server.base_url() << std::endl;
  // The calls are printed as they come; a helper process may poll.
  std::size_t printed = 0;
  for (;;) {
    auto calls = server.requests_to("/mcp/desktop");
    for (; printed < calls.size(); ++printed) {
      auto body = nlohmann::json::parse(calls[printed].body, nullptr, false);
      if (body.is_discarded() || !body.contains("params")) continue;
      std::cout << "tool " << body["params"].value("name", "") << " "
                << body["params"].value("arguments", nlohmann::json())
                << std::endl;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
