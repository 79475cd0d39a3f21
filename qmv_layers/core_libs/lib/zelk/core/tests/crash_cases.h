// Crash cases: each one is run in a child process by the crash report tests,
// which check the report on its standard output and its exit status.
#pragma once

namespace crash_cases {

enum Where {
    BeforeScheduler,  // on main, before the scheduler starts
    InTask,           // in a task named "crasher"
    InInterrupt,      // in the handler of exception 42 ("TestIrq")
};

struct Case {
    const char* name;
    Where where;
    void (*body)();
};

struct Registrar {
    Registrar(const char* name, Where where, void (*body)());
};

}  // namespace crash_cases

#define CRASH_CASE(name, where)                                                                 \
    static void name##_body();                                                                  \
    static ::crash_cases::Registrar name##_registrar(#name, ::crash_cases::where, name##_body); \
    static void name##_body()
