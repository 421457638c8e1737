// Host-name resolution that can be abandoned at once.
//
// Asio's resolver runs getaddrinfo on a private thread, and a cancelled
// lookup still waits for getaddrinfo to return, which can take as long as
// the system's DNS timeouts. This operation instead completes with
// operation_aborted as soon as its cancellation slot fires; the lookup
// finishes in the background and its result is dropped.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace varn::http {

using ResolveResults = asio::ip::tcp::resolver::results_type;

// Completion signature void(std::error_code, ResolveResults). Resolves `host`
// and `port` on `executor`; must be started and cancelled on that executor's
// thread (one strand).
template <class CompletionToken>
auto async_resolve_abandonable(const asio::any_io_executor& executor, std::string host,
                               std::string port, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code, ResolveResults)>(
      [](auto handler, asio::any_io_executor executor, std::string host, std::string port) {
        using Handler = decltype(handler);
        struct State {
          State(const asio::any_io_executor& executor, Handler handler)
              : resolver(executor), handler(std::move(handler)) {}
          asio::ip::tcp::resolver resolver;
          std::optional<Handler> handler;  // empty once completed
        };
        auto complete = [](const std::shared_ptr<State>& state, std::error_code ec,
                           ResolveResults results) {
          if (!state->handler) return;
          Handler h = std::move(*state->handler);
          state->handler.reset();
          auto handler_executor = asio::get_associated_executor(h, state->resolver.get_executor());
          // Never complete inside the cancellation handler or the resolver's
          // callback stack: post to the handler's executor.
          asio::post(handler_executor,
                     [h = std::move(h), ec, results = std::move(results)]() mutable {
                       std::move(h)(ec, std::move(results));
                     });
        };
        auto state = std::make_shared<State>(executor, std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*state->handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state), complete](asio::cancellation_type) {
            if (auto state = weak.lock()) complete(state, asio::error::operation_aborted, {});
          });
        }
        state->resolver.async_resolve(
            host, port, [state, complete](std::error_code ec, ResolveResults results) {
              complete(state, ec, std::move(results));
            });
      },
      token, executor, std::move(host), std::move(port));
}

}  // namespace varn::http
