# DNS lookups (UDP and DNS-over-HTTPS) and the TXT gateway records.
target_sources(px_api PRIVATE src/gateway/dns.cpp src/gateway/txt_config.cpp)
