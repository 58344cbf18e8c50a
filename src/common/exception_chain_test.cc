#include "common/exception_chain.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zirn {
namespace {

// Runs a thrower and returns the chain of what it threw. An empty vector means nothing was thrown.
template <typename Throw>
std::vector<std::string> chain_of(Throw throw_it) {
  try {
    throw_it();
  } catch (const std::exception& error) {
    return exception_chain(error);
  }
  return {};
}

// Declared inside the anonymous namespace, so its demangled name carries "(anonymous namespace)".
struct ReaderFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(ExceptionChain, TypeAndMessageOfEveryLevel) {
  EXPECT_EQ(chain_of([] { throw std::runtime_error("boom"); }), (std::vector<std::string>{"std::runtime_error: boom"}));
  EXPECT_EQ(chain_of([] { throw ReaderFailure("bad page"); }),
            (std::vector<std::string>{"zirn::(anonymous namespace)::ReaderFailure: bad page"}));
  // Two levels of wrapping are expected to come back outermost first, down to the original
  // out_of_range.
  const auto nested = chain_of([] {
    try {
      try {
        throw std::out_of_range("index 7");
      } catch (...) {
        std::throw_with_nested(ReaderFailure("page 3"));
      }
    } catch (...) {
      std::throw_with_nested(std::logic_error("answer"));
    }
  });
  EXPECT_EQ(nested, (std::vector<std::string>{"std::logic_error: answer",
                                              "zirn::(anonymous namespace)::ReaderFailure: page 3",
                                              "std::out_of_range: index 7"}));
  // The innermost cause is an int, so the last line is the fixed unknown-type text.
  const auto foreign = chain_of([] {
    try {
      throw 42;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  });
  EXPECT_EQ(foreign, (std::vector<std::string>{"std::runtime_error: outer", "an exception of an unknown type"}));
}

}  // namespace
}  // namespace zirn
