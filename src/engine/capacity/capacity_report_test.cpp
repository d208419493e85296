#include "engine/capacity/capacity_report.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::engine {
namespace {

class CapacityReportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateCapacityReport(&report_), 0); }
  void TearDown() override { DestroyCapacityReport(report_); }
  std::string Body() {
    ReportSnapshot snapshot;
    snapshot.taken = true;
    return CapacityReportBodyText(report_, &snapshot);
  }
  CapacityReport* report_ = nullptr;
};

TEST_F(CapacityReportTest, BothDirectionsWithTheirCycles) {
  const PacketRecord records[2] = {{1, 500}, {2, 500}};
  const int32_t attempted[3] = {800'000, 960'000, 1'152'000};
  const int32_t achieved[3] = {800'000, -1, 1'000'000};
  const int32_t loss[3] = {0, 10000, 1250};
  SetCapacityReportDirection(report_, kCapacityDownstream, 1000, 987, 250, 500, records, 2);
  SetCapacityReportCycles(report_, kCapacityDownstream, attempted, achieved, loss, 3);
  SetCapacityReportMaxBandwidth(report_, kCapacityDownstream, 6000);
  SetCapacityReportDirection(report_, kCapacityUpstream, 900, 500, 225, 500, records, 1);
  SetCapacityReportCycles(report_, kCapacityUpstream, attempted, achieved, loss, 1);
  SetCapacityReportTestTo(report_, "server.example");
  const std::string body = Body();
  EXPECT_NE(body.find("plugin=capacity&"), std::string::npos) << body;
  EXPECT_NE(body.find("&capacity.dcapacity=1000000&capacity.dpackets=250"
                      "&capacity.dmaxbandwidth=48000000"
                      "&capacity.ucapacity=900000&capacity.upackets=225&capacity.umaxbandwidth=0"
                      "&capacity.packetsize=500&capacity.qos=99"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("&detail.packetsize=500&detail.dtg=100000,120000,144000"
                      "&detail.dac=100000,0,125000&detail.dlo=0.00,100.00,12.50"
                      "&detail.packetsize=500&detail.utg=100000&detail.uac=100000"
                      "&detail.ulo=0.00"),
            std::string::npos)
      << body;
}

TEST_F(CapacityReportTest, AnUpstreamOnlyReportTakesItsSizeAndQos) {
  SetCapacityReportDirection(report_, kCapacityUpstream, 900, 456, 225, 1000, nullptr, 0);
  const std::string body = Body();
  EXPECT_EQ(body.find("capacity.dcapacity"), std::string::npos);
  EXPECT_NE(body.find("&capacity.packetsize=1000&capacity.qos=46"), std::string::npos) << body;
  EXPECT_EQ(body.find("&detail.packetsize"), std::string::npos) << "no packet records, no lists";
}

TEST_F(CapacityReportTest, ANegativeLossIsWrittenAsNone) {
  const PacketRecord record{1, 1};
  const int32_t attempted[1] = {8000};
  const int32_t achieved[1] = {8000};
  const int32_t loss[1] = {-250};
  SetCapacityReportDirection(report_, kCapacityDownstream, 8, 1000, 1, 1000, &record, 1);
  SetCapacityReportCycles(report_, kCapacityDownstream, attempted, achieved, loss, 1);
  EXPECT_NE(Body().find("&detail.dlo=0.00"), std::string::npos);
}

}  // namespace
}  // namespace ombrel::engine
