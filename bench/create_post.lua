-- POST /v1/posts with a small valid body; the same request every time.
local common = require("common")

setup = common.setup
init = common.init
done = common.done

wrk.method = "POST"
wrk.path = "/v1/posts"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"title":"Load test","content":"A short post written by the benchmark.",' ..
  '"tags":["bench","load"]}'
