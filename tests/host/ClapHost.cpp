#include "ClapHost.hpp"
