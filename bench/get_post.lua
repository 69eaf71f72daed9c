-- GET /v1/posts/{id} with a random seeded id.
local common = require("common")

setup = common.setup
done = common.done

local max_id

function init(args)
  max_id = common.init(args)
end

function request()
  return wrk.format("GET", "/v1/posts/" .. math.random(max_id))
end
