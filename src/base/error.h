#pragma once

// Errors are values: an empty Error means success. A failure carries its full
// text and the errors it wraps, so callers can test fixed errors by identity
// through any depth of wrapping. An error of a kind that carries a value (a
// refusal and its motive) is found again, value included, with As<T>.

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmorfs::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this is a failure, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;
  // The errors this one wraps, in the order they appeared in its format.
  const std::vector<Error>& Causes() const;

  friend bool Is(const Error& err, const Error& target);
  friend Error NewError(std::string text);
  friend Error MakeError(std::string text, std::vector<Error> causes);
  template <class T>
  friend Error MakeTypedError(std::string text, T detail);
  template <class T>
  friend const T* As(const Error& err);

 private:
  struct Impl {
    std::string text;
    std::vector<Error> causes;
    std::any detail;  // the value of a typed error; empty otherwise
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

// A new fixed error: its identity is this call, so make each one once.
Error NewError(std::string text);
// An error with the given text wrapping the given causes.
Error MakeError(std::string text, std::vector<Error> causes);

// Reports whether `target` is `err` or any error in its cause tree.
bool Is(const Error& err, const Error& target);

// An error of kind T: `detail` travels with it through any wrapping.
template <class T>
Error MakeTypedError(std::string text, T detail) {
  return Error(std::make_shared<const Error::Impl>(
      Error::Impl{std::move(text), {}, std::any(std::move(detail))}));
}

// The value of the first error of kind T in err's cause tree, err itself
// first, then its causes depth first in order; null when there is none.
// It lives as long as err does.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* d = std::any_cast<T>(&err.impl_->detail)) return d;
  for (const Error& cause : err.impl_->causes) {
    if (const T* d = As<T>(cause)) return d;
  }
  return nullptr;
}

namespace internal {
template <class A>
void collectCause(std::vector<Error>& causes, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (arg) causes.push_back(arg);
  }
}

// What VELMORFS_TRY and VELMORFS_ASSIGN_OR_RETURN return: converts both to
// Error and to any Result<T>.
struct Failure {
  Error err;
  operator Error() && { return std::move(err); }
  template <class T>
  operator std::expected<T, Error>() && {
    return std::unexpected(std::move(err));
  }
};

inline Error asError(Error e) { return e; }
template <class T>
Error asError(const Result<T>& r) {
  return r ? Error() : r.error();
}
}  // namespace internal

// Formats like fmt::format; every Error argument prints as its text and is
// kept as a cause (the meaning of %w).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (internal::collectCause(causes, args), ...);
  return MakeError(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// For returning an error from a function that returns Result<T>.
inline internal::Failure Fail(Error err) { return internal::Failure{std::move(err)}; }

// Prints the text and exits with status 1: for conditions a sound system
// never meets.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace velmorfs::base

template <>
struct fmt::formatter<velmorfs::base::Error> : fmt::formatter<std::string_view> {
  auto format(const velmorfs::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};

#define VELMORFS_CONCAT_INNER(a, b) a##b
#define VELMORFS_CONCAT(a, b) VELMORFS_CONCAT_INNER(a, b)

// Returns early with the error of an Error or Result expression.
#define VELMORFS_TRY(expr)                                                                    \
  do {                                                                                        \
    if (::velmorfs::base::Error velmorfs_try_err = ::velmorfs::base::internal::asError(expr)) \
      return ::velmorfs::base::internal::Failure{std::move(velmorfs_try_err)};                \
  } while (0)

#define VELMORFS_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                          \
  auto tmp = (expr);                                                            \
  if (!tmp) return ::velmorfs::base::internal::Failure{std::move(tmp).error()}; \
  lhs = std::move(*tmp)

// Unwraps a Result into `lhs` (which may declare a variable) or returns its error.
#define VELMORFS_ASSIGN_OR_RETURN(lhs, expr) \
  VELMORFS_ASSIGN_OR_RETURN_IMPL(VELMORFS_CONCAT(velmorfs_result_, __LINE__), lhs, expr)
