#include "Vst3Host.hpp"
