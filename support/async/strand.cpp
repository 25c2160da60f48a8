/*
 * Makes strands over the concrete io_context executor when io_executor_of finds one, else over the
 * type-erased executor given. running_in_strand looks for just those two strand types, so a change
 * to the types made here must be matched there.
 */
#include "support/async/strand.hpp"

#include "support/async/post.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

namespace support::async {

namespace asio = boost::asio;

asio::any_io_executor make_continuing_strand(const asio::any_io_executor& ex) {
    if (auto io = detail::io_executor_of(ex)) {
        return asio::make_strand(asio::prefer(*io, asio::execution::relationship.continuation));
    }
    return asio::make_strand(asio::prefer(ex, asio::execution::relationship.continuation));
}

bool running_in_strand(const asio::any_io_executor& ex) noexcept {
    // target() gives null unless the stored type matches exactly.
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
    return false;
}

}  // namespace support::async
