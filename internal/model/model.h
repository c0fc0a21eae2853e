// The plain records that every subsystem passes around.
#pragma once

#include "internal/model/caps_json.h"
#include "internal/model/device.h"
#include "internal/model/job.h"
#include "internal/model/odoo_link.h"
#include "internal/model/printer.h"
