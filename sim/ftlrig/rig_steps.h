// How the rig reports what went wrong, without a test framework: a step
// (a bring-up, a reopen, a seeding) returns false and leaves its reason in
// last_error(); a check that does not stop the caller (a device check that
// found a mismatch, a request that never completed inside a helper that
// returns its result) is a finding, which also goes to last_error() and to
// the process's finding sink. A test binary installs a sink that fails the
// running test; a benchmark or a fuzz target counts the findings and
// reports them itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

namespace ftlrig {

// A message built with <<, as a test framework's assertion takes one.
class Msg {
  public:
    template <typename T> Msg &operator<<(const T &v)
    {
        os_ << v;
        return *this;
    }
    // Streams of the std::hex kind.
    Msg &operator<<(std::ios_base &(*f)(std::ios_base &))
    {
        os_ << f;
        return *this;
    }
    std::string str() const { return os_.str(); }
    operator std::string() const { return os_.str(); }

  private:
    std::ostringstream os_;
};

using FindingSink = void (*)(const std::string &);

namespace detail {
inline std::atomic<FindingSink> &sink()
{
    static std::atomic<FindingSink> s{nullptr};
    return s;
}
inline std::atomic<uint64_t> &count()
{
    static std::atomic<uint64_t> n{0};
    return n;
}
} // namespace detail

// Where findings go (null: standard error). Returns the previous sink.
inline FindingSink set_finding_sink(FindingSink s) { return detail::sink().exchange(s); }
// Findings reported in this process so far.
inline uint64_t findings() { return detail::count().load(); }
inline void report_finding(const std::string &what)
{
    detail::count()++;
    if (FindingSink s = detail::sink().load())
        s(what);
    else
        std::fprintf(stderr, "rig finding: %s\n", what.c_str());
}

// The record every rig object keeps of its last failure.
class Steps {
  public:
    const std::string &last_error() const
    {
        std::lock_guard<std::mutex> hold(error_mu_);
        return last_error_;
    }

  protected:
    // A step failed: its reason is kept and false returned for the step to
    // pass on.
    bool fail_step(const std::string &why)
    {
        std::lock_guard<std::mutex> hold(error_mu_);
        last_error_ = why;
        return false;
    }
    // A finding: kept like a step's failure and reported at once, after
    // the context set (if any).
    void flag_finding(const std::string &what)
    {
        std::string line;
        {
            std::lock_guard<std::mutex> hold(error_mu_);
            line = context_.empty() ? what : context_ + ": " + what;
        }
        (void)fail_step(line);
        report_finding(line);
    }
    // What the findings from now on are about (empty: nothing named).
    void set_context(const std::string &what)
    {
        std::lock_guard<std::mutex> hold(error_mu_);
        context_ = what;
    }

  private:
    std::string context_;
    mutable std::mutex error_mu_;
    std::string last_error_;
};

} // namespace ftlrig

// Inside a step (a member of a Steps returning bool): fails the step with
// the condition, where it stands and the message given (a Msg chain).
#define RIG_REQUIRE(cond, ...)                                                                                        \
    do {                                                                                                              \
        if (!(cond))                                                                                                  \
            return fail_step(::ftlrig::Msg() << __FILE__ << ":" << __LINE__ << ": " << #cond << " failed. "               \
                                        __VA_OPT__(<< __VA_ARGS__));                                                  \
    } while (0)
// The same for two values that must be equal, both shown.
#define RIG_REQUIRE_EQ(a, b, ...)                                                                                     \
    do {                                                                                                              \
        const auto rig_a_ = (a);                                                                                      \
        const auto rig_b_ = (b);                                                                                      \
        if (!(rig_a_ == rig_b_))                                                                                      \
            return fail_step(::ftlrig::Msg() << __FILE__ << ":" << __LINE__ << ": " << #a << " == " << #b << " failed ("   \
                                        << +rig_a_ << " vs " << +rig_b_ << "). " __VA_OPT__(<< __VA_ARGS__));         \
    } while (0)
// A finding where a check that does not stop the caller fails.
#define RIG_EXPECT(cond, ...)                                                                                         \
    do {                                                                                                              \
        if (!(cond))                                                                                                  \
            flag_finding(::ftlrig::Msg() << __FILE__ << ":" << __LINE__ << ": " << #cond << " failed. "                       \
                                 __VA_OPT__(<< __VA_ARGS__));                                                         \
    } while (0)
#define RIG_EXPECT_EQ(a, b, ...)                                                                                      \
    do {                                                                                                              \
        const auto rig_a_ = (a);                                                                                      \
        const auto rig_b_ = (b);                                                                                      \
        if (!(rig_a_ == rig_b_))                                                                                      \
            flag_finding(::ftlrig::Msg() << __FILE__ << ":" << __LINE__ << ": " << #a << " == " << #b << " failed ("          \
                                 << +rig_a_ << " vs " << +rig_b_ << "). " __VA_OPT__(<< __VA_ARGS__));                \
    } while (0)
