#include "devserver.hpp"
