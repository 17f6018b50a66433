#include "core/analysis/detect.hpp"
