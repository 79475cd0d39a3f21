// A host-file driver on drive 'C' for the tests: paths map below a fresh temporary folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "lvgl.h"

// Serves LVGL file access from stdio files below a temporary folder that is made with the object
// and removed with it. The callbacks find the object through the driver's user data, which holds
// its address, so it must stay in place while the driver is in use. Process id and counter in the
// folder name keep parallel runs and several instances apart.
class HostFs {
public:
    HostFs() {
        root_ = std::filesystem::temp_directory_path() / ("lvgl_fs_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::create_directories(root_);
        lv_fs_drv_init(&drv_);
        drv_.letter = 'C';
        drv_.user_data = this;
        // Counts attempts, failed ones included. Modes other than plain reading use "r+b", which
        // needs an existing file, so write() comes first.
        drv_.open_cb = [](lv_fs_drv_t* d, const char* path, lv_fs_mode_t mode) -> void* {
            auto* self = static_cast<HostFs*>(d->user_data);
            self->opens++;
            return std::fopen(self->host(path).c_str(), mode == LV_FS_MODE_RD ? "rb" : "r+b");
        };
        drv_.close_cb = [](lv_fs_drv_t*, void* f) { return std::fclose(static_cast<FILE*>(f)) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR; };
        drv_.read_cb = [](lv_fs_drv_t* d, void* f, void* buf, uint32_t btr, uint32_t* br) {
            auto* self = static_cast<HostFs*>(d->user_data);
            // With max_read 4, a read of 10 delivers 4, reports 4 and still returns OK.
            if (self->max_read && btr > self->max_read) btr = self->max_read;
            *br = uint32_t(std::fread(buf, 1, btr, static_cast<FILE*>(f)));
            return LV_FS_RES_OK;
        };
        drv_.seek_cb = [](lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t wh) {
            int w = wh == LV_FS_SEEK_SET ? SEEK_SET : wh == LV_FS_SEEK_CUR ? SEEK_CUR : SEEK_END;
            return std::fseek(static_cast<FILE*>(f), long(pos), w) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
        };
        drv_.tell_cb = [](lv_fs_drv_t*, void* f, uint32_t* pos) {
            *pos = uint32_t(std::ftell(static_cast<FILE*>(f)));
            return LV_FS_RES_OK;
        };
        lv_fs_drv_register(&drv_);
    }
    ~HostFs() { std::filesystem::remove_all(root_); }

    // Drops one leading slash, because joining an absolute path would replace root_ instead of
    // extending it.
    std::string host(const char* path) const { return (root_ / std::string(path).substr(path[0] == '/' ? 1 : 0)).string(); }
    void write(const char* path, const std::vector<uint8_t>& bytes) const {
        std::filesystem::path p = host(path);
        std::filesystem::create_directories(p.parent_path());
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    int opens = 0;
    uint32_t max_read = 0;  // > 0: no read returns more, like a driver that reads block by block

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path root_;
    lv_fs_drv_t drv_;
};
