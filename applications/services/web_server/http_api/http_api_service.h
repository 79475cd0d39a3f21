// A service's record, held for one request. A service that has not
// published its record yet (still starting, or an application that is not
// running) is not waited for: an open would hold up the whole web server
// until it does.
//
// Threading: web server thread only.
#pragma once

#include <zelk/core/log.h>
#include <zelk/core/record.h>

template <typename T>
class Service {
public:
    explicit Service(const char* name) : name_(name), data_(static_cast<T*>(zelk_record_try_open(name))) {
        if(data_ == nullptr) ZELK_LOG_W("HttpApi", "Record %s not ready", name);
    }
    ~Service() { release(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    // NULL while the service is not ready.
    T* get() const { return data_; }
    // Lets go of the record before the end of the request.
    void release() {
        if(data_) zelk_record_close(name_);
        data_ = nullptr;
    }

private:
    const char* name_;
    T* data_;
};
