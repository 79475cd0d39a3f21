// Byte stream buffers for one writer and one reader.
#pragma once

#include "base.h"

typedef struct ZelkStreamBuffer ZelkStreamBuffer;

ZelkStreamBuffer* zelk_stream_buffer_alloc(size_t size, size_t trigger_level);
void zelk_stream_buffer_free(ZelkStreamBuffer* buffer);
// Returns the bytes actually written, which may be fewer than `length`. In an interrupt handler
// `timeout` is ignored and the call does not wait.
size_t zelk_stream_buffer_send(ZelkStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
// Returns the bytes read, 0 if none arrived.
size_t zelk_stream_buffer_receive(ZelkStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t zelk_stream_buffer_bytes_available(ZelkStreamBuffer* buffer);
size_t zelk_stream_buffer_spaces_available(ZelkStreamBuffer* buffer);
ZelkStatus zelk_stream_buffer_reset(ZelkStreamBuffer* buffer);
