/*
 * Runs the backup command over a link channel, with up to 512 data bytes in a message. The command
 * thread opens a session, sends a command and blocks until the receive thread, in on_message(),
 * has stored the answer and released the semaphore; data read goes through the session's stream
 * buffer. A full transfer initialises the NWP, then reads, or wipes and writes, then deinitialises
 * it and closes the session. The long-lived Client joins the two threads: its mutex guards the
 * session pointer and the answer.
 */
#include "crypto_backup.h"

#include <intercom.h>
#include <storage.h>

#include <zelk/core/zelk_string.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/stream_buffer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#define TAG "CryptoBackup"
#define RED "\033[31m"
#define GREEN "\033[32m"
#define RESET "\033[0m"

namespace {

// Limits one wait for an answer and, separately, the whole data phase of a read. It is compared
// with tick differences, so a tick counts as 1 ms.
constexpr uint32_t kWaitMs = 15000;
// 20480 / 512 = 40 with no remainder, so every chunk is full and the last one, at offset 19968,
// ends exactly at the area's end.
constexpr size_t kChunks = kCryptoBackupAreaSize / kCryptoBackupDataMax;

enum class Answer { None, Ask, Nack };

// One exchange with the co-processor.
struct CryptoBackup {
    ZelkStreamBuffer* rx_buffer;
    ZelkSemaphore* access_semaphore;  // released when a message arrives
    CryptoBackupCmd cmd;              // the last command received
    // The answer to the command last sent, apart from `cmd`: the Ask to a
    // Read comes with the data right behind it, which would overwrite `cmd`
    // before the command thread looks.
    Answer answer;
};

// The channel's long-lived context: the link keeps the context it was
// opened with for good, while sessions come and go. Frames that arrive
// between sessions find `session` empty and are dropped.
struct Client {
    ZelkMutex* mutex;  // guards `session` and its answer against the receive thread
    IntercomChannel* channel;
    CryptoBackup* session;
    bool busy;  // an operation runs (one for the whole device)
};

// Made on the first call and kept for good; C++ runs a local static's initialiser once even when
// two threads arrive together.
Client* client() {
    static Client* c = [] {
        Client* made = static_cast<Client*>(malloc(sizeof(Client)));
        made->mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
        made->channel = nullptr;
        made->session = nullptr;
        made->busy = false;
        return made;
    }();
    return c;
}

// Checks the message in full before taking the lock; a rejected one changes nothing in the session
// and wakes nobody.
void on_message(const uint8_t* data, size_t size, void* context) {
    Client* c = static_cast<Client*>(context);
    if(size != sizeof(CryptoBackupEvent)) {
        ZELK_LOG_E(TAG, "Rejected message of %zu bytes", size);
        return;
    }
    CryptoBackupEvent event;
    memcpy(&event, data, sizeof(event));
    // The stream buffer is later given data_size bytes from event.data, so a larger count would
    // read past the 512-byte array.
    if(event.cmd == CryptoBackupCmdRead && event.data_size > kCryptoBackupDataMax) {
        ZELK_LOG_E(TAG, "Rejected read of %lu bytes", (unsigned long)event.data_size);
        return;
    }
    if(event.cmd != CryptoBackupCmdRead && event.cmd != CryptoBackupCmdWrite && event.cmd != CryptoBackupCmdAsk &&
       event.cmd != CryptoBackupCmdNack) {
        ZELK_LOG_E(TAG, "Rejected command %lu", (unsigned long)event.cmd);
        return;
    }
    // Held until after the semaphore's release, so session_close() cannot free the buffer or the
    // semaphore while they are in use here.
    zelk_check(zelk_mutex_acquire(c->mutex, ZelkWaitForever) == ZelkStatusOk);
    CryptoBackup* session = c->session;
    if(session) {
        session->cmd = static_cast<CryptoBackupCmd>(event.cmd);
        if(event.cmd == CryptoBackupCmdRead) {
            // The buffer holds the whole area, so a co-processor within the
            // format always fits; one that sends more loses the excess
            // rather than stall the link.
            size_t put = zelk_stream_buffer_send(session->rx_buffer, event.data, event.data_size, 0);
            if(put != event.data_size) ZELK_LOG_E(TAG, "Dropped %zu bytes beyond the area", event.data_size - put);
        } else if(event.cmd == CryptoBackupCmdAsk) {
            session->answer = Answer::Ask;
        } else if(event.cmd == CryptoBackupCmdNack) {
            session->answer = Answer::Nack;
        }
        zelk_semaphore_release(session->access_semaphore);
    }
    zelk_mutex_release(c->mutex);
}

CryptoBackup* session_open() {
    Client* c = client();
    if(!c->channel) {
        Intercom* intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
        c->channel = intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, on_message, c);
        zelk_record_close(RECORD_INTERCOM);
    }
    CryptoBackup* s = static_cast<CryptoBackup*>(malloc(sizeof(CryptoBackup)));
    s->rx_buffer = zelk_stream_buffer_alloc(kCryptoBackupAreaSize, 1);
    // At most one token, none at first: several messages in a row can leave a single wake-up, so a
    // waiter has to look at the state again and not count tokens.
    s->access_semaphore = zelk_semaphore_alloc(1, 0);
    s->cmd = CryptoBackupCmdError;
    s->answer = Answer::None;
    zelk_check(zelk_mutex_acquire(c->mutex, ZelkWaitForever) == ZelkStatusOk);
    // Published last, since from here on the receive thread may use the session's fields.
    c->session = s;
    zelk_mutex_release(c->mutex);
    return s;
}

void session_close(CryptoBackup* s) {
    Client* c = client();
    zelk_check(zelk_mutex_acquire(c->mutex, ZelkWaitForever) == ZelkStatusOk);
    // Detached under the lock before anything is freed: a message being stored finishes first, and
    // later ones find no session.
    c->session = nullptr;
    zelk_mutex_release(c->mutex);
    zelk_stream_buffer_free(s->rx_buffer);
    zelk_semaphore_free(s->access_semaphore);
    free(s);
}

// Sends one full 524-byte message whatever the command, with unused fields zero. When `data` is
// given it must have 512 readable bytes.
void send(CryptoBackup* s, CryptoBackupCmd cmd, uint32_t address = 0, const uint8_t* data = nullptr) {
    CryptoBackupEvent event;
    memset(&event, 0, sizeof(event));
    event.cmd = cmd;
    event.address = address;
    if(data) {
        event.data_size = kCryptoBackupDataMax;
        memcpy(event.data, data, kCryptoBackupDataMax);
    }
    Client* c = client();
    zelk_check(zelk_mutex_acquire(c->mutex, ZelkWaitForever) == ZelkStatusOk);
    // Cleared before the transmission; clearing it afterwards could erase an answer that came at
    // once.
    s->answer = Answer::None;
    zelk_mutex_release(c->mutex);
    if(intercom_tx(c->channel, &event, sizeof(event), ZelkWaitForever) != sizeof(event)) {
        zelk_crash("Failed to send data");
    }
}

enum class Wait { Ask, Refused, Timeout };

// Waits up to 15 s for the co-processor's answer to the command last sent.
Wait wait_answer(CryptoBackup* s) {
    Client* c = client();
    const uint32_t start = zelk_get_tick();
    // The answer is looked at before waiting, and a message that comes between the look and the
    // acquire leaves its token, so the wake-up is not lost. A stale token just costs one more
    // round.
    for(;;) {
        zelk_check(zelk_mutex_acquire(c->mutex, ZelkWaitForever) == ZelkStatusOk);
        const Answer answer = s->answer;
        zelk_mutex_release(c->mutex);
        if(answer == Answer::Ask) return Wait::Ask;
        if(answer == Answer::Nack) return Wait::Refused;
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32. The acquire below then waits for the remainder, such as 11000 after 4000
        // spent.
        const uint32_t spent = zelk_get_tick() - start;
        if(spent >= kWaitMs) return Wait::Timeout;
        zelk_semaphore_acquire(s->access_semaphore, kWaitMs - spent);
    }
}

void print_error(const char* text) { printf(RED "%s" RESET "\r\n", text); }

// Sends `cmd` and prints the step's error when it is not accepted.
bool step(CryptoBackup* s, CryptoBackupCmd cmd, const char* timeout_text, const char* failed_text) {
    send(s, cmd);
    Wait w = wait_answer(s);
    if(w == Wait::Timeout) print_error(timeout_text);
    if(w == Wait::Refused) print_error(failed_text);
    return w == Wait::Ask;
}

bool deinit(CryptoBackup* s) {
    return step(s, CryptoBackupCmdNwpDeinit, "\r\nError: NWP deinitialization timeout",
                "\r\nError: NWP deinitialization failed");
}

// Fills `area` only when the whole user data arrived; on failure it is left untouched.
bool read_917_user_data(uint8_t* area) {
    CryptoBackup* s = session_open();
    bool ok = step(s, CryptoBackupCmdNwpInit, "Error: NWP initialization timeout", "Error: NWP initialization failed");
    if(ok) ok = step(s, CryptoBackupCmdRead, "Error: User data read timeout", "Error: User data read failed");
    if(ok) {
        const uint32_t start = zelk_get_tick();
        size_t received = 0;
        // The receive thread fills the stream buffer while this loop polls about every 100 ms; the
        // 15 s cover the whole area, not one message. With 5120 bytes in and 4200 ms spent it
        // prints 25% and 10 s.
        while((received = zelk_stream_buffer_bytes_available(s->rx_buffer)) < kCryptoBackupAreaSize) {
            const uint32_t spent = zelk_get_tick() - start;
            if(spent >= kWaitMs) break;
            zelk_delay_ms(100);
            printf("\rProgress: %d%%, timeout: %ld s ", int(received * 100 / kCryptoBackupAreaSize),
                   long((kWaitMs - spent) / 1000));
            fflush(stdout);
        }
        zelk_semaphore_acquire(s->access_semaphore, kWaitMs);
        // The result is ignored: the byte count below, taken again for data that came since the
        // loop's last look, decides whether the read succeeded.
        deinit(s);
        received = zelk_stream_buffer_bytes_available(s->rx_buffer);
        if(received < kCryptoBackupAreaSize) {
            printf(RED "Error: Failed to receive all data, received only %d bytes" RESET "\r\n", int(received));
            ok = false;
        } else {
            printf("\rProgress: 100%% \r\n\r\n");
            zelk_stream_buffer_receive(s->rx_buffer, area, kCryptoBackupAreaSize, 0);
        }
    }
    session_close(s);
    return ok;
}

bool write_917_user_data(const uint8_t* area) {
    CryptoBackup* s = session_open();
    bool ok = step(s, CryptoBackupCmdNwpInit, "Error: NWP initialization timeout", "Error: NWP initialization failed");
    if(ok) {
        ok = step(s, CryptoBackupCmdUserDataWipe, "Error: User data wipe timeout", "Error: User data wipe failed");
        // Starts only after an accepted wipe, and each chunk waits for its Ask before the next is
        // sent. Chunk 3 carries bytes 1536 to 2047.
        for(size_t chunk = 0; ok && chunk < kChunks; ++chunk) {
            const uint32_t offset = uint32_t(chunk * kCryptoBackupDataMax);
            send(s, CryptoBackupCmdWrite, offset, area + offset);
            Wait w = wait_answer(s);
            if(w == Wait::Timeout) print_error("Error: User data write timeout");
            if(w == Wait::Refused) print_error("Error: User data write failed");
            ok = w == Wait::Ask;
            if(ok) {
                // Shows the offset of the chunk just accepted, so the last round prints 97% (19968
                // of 20480) and the line after the loop 100%.
                printf("\rProgress: %d%%, write: %u bytes ", int(offset * 100 / kCryptoBackupAreaSize),
                       unsigned(offset));
                fflush(stdout);
            }
        }
        if(ok) printf("\rProgress: 100%%, write: %u bytes\r\n", unsigned(kCryptoBackupAreaSize));
        // deinit() stands first in the && so that it runs after a failed wipe or write too.
        ok = deinit(s) && ok;
    }
    session_close(s);
    return ok;
}

// A file shorter than the area counts as a failure; `area` may then hold part of it.
bool read_file(uint8_t* area) {
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    bool ok = storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!ok) {
        ZELK_LOG_E(TAG, "Failed to open file");
    } else if(storage_file_read(file, area, kCryptoBackupAreaSize) != kCryptoBackupAreaSize) {
        ZELK_LOG_E(TAG, "Failed to read data from file");
        ok = false;
    }
    storage_file_free(file);
    return ok;
}

bool create(uint8_t* area) {
    // The area is read in full before the file is created, so a failed read leaves no new file
    // behind.
    if(!read_917_user_data(area)) return false;
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    // FSOM_CREATE_NEW refuses an existing file: a backup is not overwritten, it has to be removed
    // first.
    bool ok = storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_WRITE, FSOM_CREATE_NEW);
    if(!ok) {
        ZELK_LOG_E(TAG, "File already exists");
    } else if(storage_file_write(file, area, kCryptoBackupAreaSize) != kCryptoBackupAreaSize) {
        ZELK_LOG_E(TAG, "Failed to write data to file");
        ok = false;
    }
    storage_file_free(file);
    return ok;
}

void report(bool ok, const char* success, const char* failure) {
    if(ok)
        printf(GREEN "%s" RESET "\r\n", success);
    else
        printf(RED "%s" RESET "\r\n", failure);
}

bool op_create(std::string_view, uint8_t* area) {
    bool ok = create(area);
    report(ok, "Data successfully created to " CRYPTO_BACKUP_FILE_PATH,
           "Error: Failed to create to " CRYPTO_BACKUP_FILE_PATH);
    return ok;
}

bool op_remove(std::string_view rest, uint8_t*) {
    // The word must match exactly, case and spaces included: "remove Yes" passes, while "remove
    // yes" or a second space before "Yes" does not.
    if(rest != "Yes") {
        print_error("Deleting this file in the future may result in the device not functioning properly.");
        return false;
    }
    StorageRecord storage;
    bool ok = storage_common_remove(storage.get(), CRYPTO_BACKUP_FILE_PATH) == FSE_OK;
    if(!ok) ZELK_LOG_E(TAG, "Failed to delete file");
    report(ok, "File " CRYPTO_BACKUP_FILE_PATH " removed successfully",
           "Error: Failed to remove file " CRYPTO_BACKUP_FILE_PATH);
    return ok;
}

bool op_restore(std::string_view, uint8_t* area) {
    // The file is loaded before the link is used, so a missing or short one fails before the wipe.
    if(!read_file(area)) {
        print_error("Error: Failed to read data from " CRYPTO_BACKUP_FILE_PATH);
        return false;
    }
    bool ok = write_917_user_data(area);
    report(ok, "Data successfully restored to " CRYPTO_BACKUP_FILE_PATH,
           "Error: Failed to restore data to " CRYPTO_BACKUP_FILE_PATH);
    return ok;
}

bool op_verify(std::string_view, uint8_t* area) {
    if(!read_917_user_data(area)) {
        print_error("Error: Failed to read user data");
        return false;
    }
    uint8_t* stored = static_cast<uint8_t*>(malloc(kCryptoBackupAreaSize));
    bool ok = read_file(stored);
    if(!ok) {
        print_error("Error: Failed to read data from file");
    } else {
        ok = memcmp(area, stored, kCryptoBackupAreaSize) == 0;
        report(ok, "Data verification successful to " CRYPTO_BACKUP_FILE_PATH,
               "Error: Data verification failed to " CRYPTO_BACKUP_FILE_PATH);
    }
    free(stored);
    return ok;
}

struct Operation {
    const char* name;
    const char* help;
    // `rest` is the text after the command word; `area` is a buffer of kCryptoBackupAreaSize bytes
    // that the caller allocates and frees. The result becomes the printed RET: true gives 0.
    bool (*run)(std::string_view rest, uint8_t* area);
};

const Operation crypto_backup_client_cli_commands[] = {
    {"create", "create user_data NWP", op_create},
    {"remove", "remove user_data NWP", op_remove},
    {"restore", "restore user_data NWP", op_restore},
    {"verify", "verify user_data NWP", op_verify},
};

void usage() {
    printf("Usage:\r\n");
    printf("crypto_backup <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    for(const Operation& op : crypto_backup_client_cli_commands) {
        printf("\t%s%s - %s\r\n", op.name, strlen(op.name) <= 8 ? "\t\t" : "\t", op.help);
    }
}

}  // namespace

void crypto_backup_client_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    std::string_view line(zelk_string_get_cstr(args));
    // "remove Yes" gives the word "remove" and the rest "Yes"; without a space the whole line is
    // the word. An empty line matches no operation and prints the usage.
    const size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const Operation* op = nullptr;
    for(const Operation& candidate : crypto_backup_client_cli_commands) {
        if(word == candidate.name) op = &candidate;
    }
    if(!op) {
        usage();
        return;
    }
    // Two sessions on the one channel would interleave their messages, and a
    // restore beside a read could write a mixed area over the identity.
    Client* c = client();
    zelk_check(zelk_mutex_acquire(c->mutex, ZelkWaitForever) == ZelkStatusOk);
    // Test and set happen under one lock, so of two shells arriving together just one sees false.
    // The refused one returns without clearing the flag, which belongs to the running operation.
    const bool was_busy = c->busy;
    c->busy = true;
    zelk_mutex_release(c->mutex);
    if(was_busy) {
        print_error("Error: Another crypto_backup operation is running");
        printf("RET: 1\r\n");
        return;
    }
    uint8_t* area = static_cast<uint8_t*>(malloc(kCryptoBackupAreaSize));
    const bool ok = op->run(rest, area);
    memset(area, 0, kCryptoBackupAreaSize);  // the identity does not linger on the heap
    free(area);
    printf("RET: %d\r\n", ok ? 0 : 1);
    zelk_check(zelk_mutex_acquire(c->mutex, ZelkWaitForever) == ZelkStatusOk);
    // Cleared last, when the operation has closed its session and the area is freed; until then
    // another shell is refused.
    c->busy = false;
    zelk_mutex_release(c->mutex);
}
