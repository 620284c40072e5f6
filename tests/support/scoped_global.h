// Sets one of the agent's process-wide values (an engine setting, a configuration switch) for
// the life of a scope and puts the value it had back when the scope ends, also when a failed
// assertion ends the test early: a test program runs its tests in one process, and a value left
// behind changes the tests after it.
//
// Keeps a reference to the value: the value must outlive the object. Header-only.
#pragma once

namespace agent_test
{

template <typename T> class scoped_global
{
  public:
    scoped_global(T &value, T in_force) : value_(value), saved_(value) { value_ = in_force; }
    ~scoped_global() { value_ = saved_; }
    scoped_global(const scoped_global &) = delete;
    scoped_global &operator=(const scoped_global &) = delete;

    // Changes the value in force; the saved one stays.
    void set(T in_force) { value_ = in_force; }

  private:
    T &value_;
    T saved_;
};

} // namespace agent_test
