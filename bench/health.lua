-- GET of the URL given to wrk (the health report, of the service or of the reference server).
local common = require("common")

setup = common.setup
init = common.init
done = common.done
