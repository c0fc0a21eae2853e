// The IPP message codec: messages, tags, Decode, BufReader and the operation
// and status codes.
#pragma once

#include "internal/ippwire/buf_reader.h"
#include "internal/ippwire/codes.h"
#include "internal/ippwire/message.h"
