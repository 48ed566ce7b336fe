// Random draws exactly as CPython's random.Random makes them.
//
// A generator that is CPython's own Random (an instance of random.Random whose
// shuffle, choice, _randbelow and getrandbits are the standard ones, or the
// module random while its functions are bound to such an instance) is run
// natively on a copy of its Mersenne Twister state; sync() writes the
// advanced state back, so the object ends exactly where Python's own calls
// would have left it. Any other generator is asked through its own shuffle
// and choice methods.
#pragma once

#include <cstdint>

#include "qn.hpp"

namespace qn {

// MT19937 as _random.Random runs it, with getrandbits and
// Random._randbelow_with_getrandbits on top.
class MersenneTwister {
public:
    static constexpr int N = 624;
    uint32_t next();
    uint64_t getrandbits(int k);  // 1 <= k <= 64
    uint64_t below(uint64_t n);   // uniform in [0, n), n >= 1

    uint32_t state[N];
    int index = N;
};

class Rng {
public:
    explicit Rng(nb::handle generator) : gen_(nb::borrow(generator)) {}
    Rng(const Rng&) = delete;
    Rng& operator=(const Rng&) = delete;

    // generator.shuffle(seq): for an exact list the items are swapped in place.
    void shuffle(nb::handle seq);
    // generator.choice(seq).
    nb::object choice(nb::handle seq);
    // Writes the state drawn from back into the generator (no-op when
    // nothing was drawn natively). A pending Python error is kept; a failure
    // of the write itself is left set only when `report` is true.
    void sync(bool report) noexcept;

    nb::handle generator() const { return gen_; }

private:
    bool native();  // decides (once) and loads the state on first use
    int mode_ = -1;  // -1 undecided, 0 Python calls, 1 native
    nb::object gen_, owner_;  // owner_: the Random instance holding the state
    MersenneTwister mt_;
};

// Runs body(rng) over `generator`, then writes its state back, also when
// body raises.
template <class F>
auto with_rng(nb::handle generator, F&& body) {
    Rng rng(generator);
    struct Guard {
        Rng& r;
        bool done = false;
        ~Guard() {
            if (!done) r.sync(false);
        }
    } guard{rng};
    auto finish = [&] {
        guard.done = true;
        rng.sync(true);
        if (PyErr_Occurred()) throw_error();
    };
    if constexpr (std::is_void_v<decltype(body(rng))>) {
        body(rng);
        finish();
    } else {
        auto r = body(rng);
        finish();
        return r;
    }
}

}  // namespace qn
