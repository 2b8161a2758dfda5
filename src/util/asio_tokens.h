// Completion tokens the coroutine code shares. `use_tuple` makes an
// awaited operation give its error code (and results) as a tuple instead
// of throwing, for the loops that test for cancellation and timeouts.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovik {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tovik
