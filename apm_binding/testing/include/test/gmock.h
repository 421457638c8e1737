// The WebRTC mock headers include gmock by this path.
#pragma once

#include <gmock/gmock.h>
