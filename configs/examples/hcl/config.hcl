# qavtor configuration. Keys match without regard to case; an environment variable named
# after the full key in upper case (ORACLE.PASSWORD, LOG.LEVEL) overrides a key given here.
# shown in the start message
RunMode = "release"
# print this configuration (secrets masked) at start
PrintConfig = true
# read and printed only
ReloadFrequency = "0 0 8 * * *"
# read and printed only
MeasureModelId = "meter"
# model id of the production wells; points are read from default_<WellModelId>
WellModelId = "oilwell"
# read and printed only
Swagger = false
# read and printed only
Mysql {
  Host = "127.0.0.1"
  Port = 3306
  Username = "report"
  Password = ""
  Database = "report"
  MaxOpenConns = 10
  MaxIdleConns = 2
}
# the report database (ODBC driver registered as "oracle")
Oracle {
  Host = "127.0.0.1"
  Port = 1521
  Username = "report"
  # give it through ORACLE.PASSWORD
  Password = ""
  # service name; must not be empty
  Database = "ORCLPDB1"
  # 0 keeps the pool's default
  MaxOpenConns = 10
  # 0 keeps the pool's default
  MaxIdleConns = 2
}
TSDB {
  # influx (1.x), influx2 or taos, in any case
  DBType = "influx"
  # database of the report's queries
  DBName = "nuvexa"
  # read and printed only
  Timeout = 30
  # InfluxDB 1.x
  Influx {
    # udp sends writes as datagrams
    Protocol = "http"
    Addr = "http://127.0.0.1:8086"
    Username = ""
    Password = ""
    # seconds per request; 0 or absent: none
    Timeout = 30
  }
  # InfluxDB 2.x; the values from Timeout on apply only when given
  Influx2 {
    Addr = "http://127.0.0.1:8087"
    Token = ""
    Org = "nuvexa"
    Bucket = "nuvexa"
    Username = ""
    Password = ""
    Timeout = 30
    UseGZip = false
    # 0 to 3
    LogLevel = 0
    MaxRetries = 3
    MaxIdleConns = 10
    MaxIdleConnsPerHost = 10
    IdleConnTimeout = 90
    DialTimeout = 10
    TLSHandshakeTimeout = 10
  }
  # TDengine over its REST interface
  Taos {
    # user:password@http(host:port)/database
    Addr = "report:@http(127.0.0.1:6041)/nuvexa"
    MaxConn = 10
  }
}
Mongo {
  # connection URI
  Addr = "mongodb://127.0.0.1:27017"
  # read and printed only
  DBName = "nuvexa"
  # maximum pool size
  PoolSize = 10
  # seconds
  HeartbeatInterval = 10
  # seconds
  MaxConnIdleTime = 60
}
# read and printed only
HTTP {
  Host = "127.0.0.1"
  Port = 8080
  CertFile = ""
  KeyFile = ""
  ShutdownTimeout = 30
  MaxContentLength = 67108864
  MaxLoggerLength = 4096
}
# read and printed only
CORS {
  Enable = false
  AllowOrigins = ["*"]
  AllowMethods = ["GET", "POST", "PUT", "DELETE"]
  AllowHeaders = ["Content-Type", "Authorization"]
  AllowCredentials = true
  MaxAge = 7200
}
# read and printed only
GZIP {
  Enable = false
  ExcludedExtentions = [".png", ".gif", ".jpeg", ".jpg"]
  ExcludedPaths = ["/health"]
}
Log {
  # 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace
  Level = 4
  # json for JSON lines
  Format = "text"
  # stdout, stderr or file
  Output = "stderr"
  # rotating file (with Output file) and the name of its link
  OutputFile = "logs/qavtor.log"
  # minutes before an old file is deleted
  MaxAge = 10080
  # minutes per file
  RotationTime = 1440
  # bytes before a new file of the same period; 0 none
  RotationSize = 0
  # files kept; not together with MaxAge
  RotationCount = 0
  # the hook settings are not read
  EnableHook = false
  HookLevels = ["info", "warn", "error"]
  Hook = ""
  HookMaxThread = 1
  HookMaxBuffer = 512
}
# holds the platform's access tokens (hash authToken)
Redis {
  # cluster for a Redis cluster
  Type = "single"
  Addrs = ["127.0.0.1:6379"]
  Password = ""
  PoolSize = 10
}
MQ {
  # rabbit selects RabbitMQ
  MQType = "mqtt"
  # read and printed only
  TopicPrefix = ""
}
MQTT {
  Host = "127.0.0.1"
  Port = 1883
  Username = ""
  Password = ""
}
RabbitMQ {
  Host = "127.0.0.1"
  Port = 5672
  Username = "guest"
  Password = ""
  VHost = ""
  # read and printed only
  Exchange = ""
  # read and printed only
  Queue = ""
}
# the platform's REST services
API {
  # empty: http
  Schema = "http"
  # host:port of every service; empty: each service's own host
  Host = "127.0.0.1:9000"
  # seconds per request; 0: 60
  Timeout = 60
}
